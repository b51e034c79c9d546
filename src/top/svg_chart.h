#pragma once

// Line and bar charts drawn as inline SVG: axes with ticks and labels, grid
// lines, a title and a legend, without scripts or fonts from elsewhere.

#include <functional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace bf::top {

/// Text escaped for HTML and SVG content and attribute values.
std::string htmlEscape(std::string_view text);

struct ChartSeries {
  std::string label;
  std::string color;  ///< a CSS colour
  /// (x, y) points in x order; a NaN y leaves a gap in the line.
  std::vector<std::pair<double, double>> points;
  bool dashed = false;
  double strokeWidth = 2;
  /// A stroke-dasharray of its own (wins over `dashed`), and a marker shape
  /// ("circle", "square", "triangle" or "") drawn at up to 16 of its points,
  /// so that lines lying on one another stay apart.
  std::string dashArray;
  std::string marker;
};

/// The dash pattern and marker of the i-th of several lines that may overlap.
void distinguish(ChartSeries& s, std::size_t i);

struct LineChart {
  std::string title;
  std::string xLabel;
  std::string yLabel;
  std::vector<ChartSeries> series;
  bool logY = false;  ///< a logarithmic y axis (values must be positive)
  /// Text of a y tick value; "%g" when not set.
  std::function<std::string(double)> yFormat;
  int width = 1200;
  int height = 320;
};

struct BarChart {
  std::string title;
  std::string xLabel;
  std::string yLabel;
  std::vector<std::pair<std::string, double>> bars;  ///< (category label, value)
  std::string color = "#4e79a7";
  int width = 1200;
  int height = 300;
};

/// Up to ten colours that stay apart from one another.
const std::string& seriesColor(std::size_t i);

std::string lineChartSvg(const LineChart& chart);
std::string barChartSvg(const BarChart& chart);

/// Tick values for an axis over [lo, hi]: about `target` steps of 1, 2 or 5
/// times a power of ten, from the first multiple at or above lo.
std::vector<double> niceTicks(double lo, double hi, int target);

}  // namespace bf::top
