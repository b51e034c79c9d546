#include "top/svg_chart.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace bf::top {

namespace {

constexpr int kLeft = 90;
constexpr int kRight = 24;
constexpr int kTop = 40;
constexpr int kBottom = 56;
constexpr int kLegendRow = 22;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string gformat(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Approximate width in pixels of a label at 12px in a sans-serif font.
double textWidth(const std::string& s) {
  return 6.8 * static_cast<double>(s.size());
}

std::string dashOf(const ChartSeries& s) {
  if (!s.dashArray.empty()) return " stroke-dasharray=\"" + htmlEscape(s.dashArray) + "\"";
  return s.dashed ? " stroke-dasharray=\"6 4\"" : "";
}

std::string markerSvg(const std::string& shape, double x, double y, const std::string& color) {
  const std::string fill = "\" fill=\"" + htmlEscape(color) + "\" stroke=\"#fff\" stroke-width=\"0.8\"/>";
  auto n = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  if (shape == "square") return "<rect x=\"" + n(x - 3) + "\" y=\"" + n(y - 3) + "\" width=\"6\" height=\"6" + fill;
  if (shape == "triangle")
    return "<path d=\"M" + n(x) + " " + n(y - 4) + " L" + n(x + 3.5) + " " + n(y + 3) + " L" + n(x - 3.5) + " " +
           n(y + 3) + " Z" + fill;
  if (shape == "diamond")
    return "<path d=\"M" + n(x) + " " + n(y - 4) + " L" + n(x + 4) + " " + n(y) + " L" + n(x) + " " + n(y + 4) + " L" +
           n(x - 4) + " " + n(y) + " Z" + fill;
  return "<circle cx=\"" + n(x) + "\" cy=\"" + n(y) + "\" r=\"3" + fill;
}

struct Legend {
  std::string svg;
  int rows = 0;
};

Legend legend(const std::vector<ChartSeries>& series, int width, int y0) {
  Legend out;
  double x = kLeft;
  int row = 0;
  for (const auto& s : series) {
    const double w = 34 + textWidth(s.label) + 18;
    if (x + w > width - kRight && x > kLeft) {
      x = kLeft;
      ++row;
    }
    const double y = y0 + row * kLegendRow;
    out.svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(x + 26) + "\" y2=\"" + num(y - 4) +
               "\" stroke=\"" + htmlEscape(s.color) + "\" stroke-width=\"3\"" +
               dashOf(s) + "/>";
    if (!s.marker.empty()) out.svg += markerSvg(s.marker, x + 13, y - 4, s.color);
    out.svg += "<text x=\"" + num(x + 32) + "\" y=\"" + num(y) + "\" class=\"legend\">" + htmlEscape(s.label) +
               "</text>";
    x += w;
  }
  out.rows = series.empty() ? 0 : row + 1;
  return out;
}

std::string frame(int width, int height, const std::string& title, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " + std::to_string(width) + " " +
         std::to_string(height) + "\" role=\"img\" aria-label=\"" + htmlEscape(title) + "\">" + "<text x=\"" +
         std::to_string(kLeft) + "\" y=\"22\" class=\"title\">" + htmlEscape(title) + "</text>" + body + "</svg>";
}

std::string axisLabels(const std::string& xLabel, const std::string& yLabel, int width, int plotBottom,
                       int plotTop) {
  const double cx = kLeft + (width - kLeft - kRight) / 2.0;
  const double cy = (plotTop + plotBottom) / 2.0;
  return "<text x=\"" + num(cx) + "\" y=\"" + num(plotBottom + 40) + "\" class=\"axis-label\" text-anchor=\"middle\">" +
         htmlEscape(xLabel) + "</text><text transform=\"translate(18 " + num(cy) +
         ") rotate(-90)\" class=\"axis-label\" text-anchor=\"middle\">" + htmlEscape(yLabel) + "</text>";
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters other than tab and newline are not allowed in
        // HTML text; they become a visible replacement.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
          out += "\xEF\xBF\xBD";
        else
          out += c;
    }
  }
  return out;
}

void distinguish(ChartSeries& s, std::size_t i) {
  static const std::array<const char*, 5> kDashes = {"", "8 3", "2 3", "10 3 2 3", "4 4"};
  static const std::array<const char*, 5> kMarkers = {"circle", "square", "triangle", "diamond", ""};
  s.dashArray = kDashes[i % kDashes.size()];
  s.marker = kMarkers[i % kMarkers.size()];
}

const std::string& seriesColor(std::size_t i) {
  static const std::array<std::string, 10> kColors = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                                                      "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};
  return kColors[i % kColors.size()];
}

std::vector<double> niceTicks(double lo, double hi, int target) {
  std::vector<double> ticks;
  if (!(hi > lo) || target < 1) return {lo};
  const double raw = (hi - lo) / target;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * mag;
    if (step >= raw) break;
  }
  const double first = std::ceil(lo / step - 1e-9) * step;
  for (double v = first; v <= hi + step * 1e-9; v += step) ticks.push_back(std::abs(v) < step * 1e-9 ? 0 : v);
  return ticks;
}

std::string lineChartSvg(const LineChart& c) {
  const auto yfmt = c.yFormat ? c.yFormat : gformat;
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  double ymin = xmin, ymax = -xmin;
  for (const auto& s : c.series)
    for (const auto& [x, y] : s.points) {
      xmin = std::min(xmin, x);
      xmax = std::max(xmax, x);
      if (std::isnan(y) || (c.logY && y <= 0)) continue;
      ymin = std::min(ymin, y);
      ymax = std::max(ymax, y);
    }
  if (!std::isfinite(xmin)) xmin = 0, xmax = 1;
  if (xmax <= xmin) xmax = xmin + 1;
  const bool noData = !std::isfinite(ymax);

  Legend leg = legend(c.series, c.width, c.height - kBottom + 60);
  const int height = c.height + leg.rows * kLegendRow;
  const int plotTop = kTop, plotBottom = c.height - kBottom;
  const int plotLeft = kLeft, plotRight = c.width - kRight;

  std::vector<double> yticks;
  double ylo = 0, yhi = 1;
  if (c.logY) {
    if (noData) ymin = 1, ymax = 10;
    ylo = std::pow(10.0, std::floor(std::log10(ymin)));
    yhi = std::pow(10.0, std::ceil(std::log10(ymax)));
    if (yhi <= ylo) yhi = ylo * 10;
    for (double v = ylo; v <= yhi * 1.0001; v *= 10) yticks.push_back(v);
  } else {
    yhi = noData || ymax <= 0 ? 1 : ymax;
    yticks = niceTicks(0, yhi, 5);
    if (yticks.back() < yhi) {
      const double step = yticks.size() > 1 ? yticks[1] - yticks[0] : yhi;
      yticks.push_back(yticks.back() + step);
    }
    yhi = yticks.back();
  }
  auto X = [&](double x) { return plotLeft + (x - xmin) / (xmax - xmin) * (plotRight - plotLeft); };
  auto Y = [&](double y) {
    const double f = c.logY ? (std::log10(y) - std::log10(ylo)) / (std::log10(yhi) - std::log10(ylo))
                            : (y - ylo) / (yhi - ylo);
    return plotBottom - f * (plotBottom - plotTop);
  };

  std::string body;
  for (const double t : yticks) {
    const std::string y = num(Y(t));
    body += "<line x1=\"" + std::to_string(plotLeft) + "\" y1=\"" + y + "\" x2=\"" + std::to_string(plotRight) +
            "\" y2=\"" + y + "\" class=\"grid\"/>";
    body += "<text x=\"" + std::to_string(plotLeft - 8) + "\" y=\"" + num(Y(t) + 4) +
            "\" class=\"tick\" text-anchor=\"end\">" + htmlEscape(yfmt(t)) + "</text>";
  }
  for (const double t : niceTicks(xmin, xmax, 8)) {
    const std::string x = num(X(t));
    body += "<line x1=\"" + x + "\" y1=\"" + std::to_string(plotBottom) + "\" x2=\"" + x + "\" y2=\"" +
            std::to_string(plotBottom + 5) + "\" class=\"axis\"/>";
    body += "<text x=\"" + x + "\" y=\"" + std::to_string(plotBottom + 19) +
            "\" class=\"tick\" text-anchor=\"middle\">" + htmlEscape(gformat(t)) + "</text>";
  }
  body += "<line x1=\"" + std::to_string(plotLeft) + "\" y1=\"" + std::to_string(plotBottom) + "\" x2=\"" +
          std::to_string(plotRight) + "\" y2=\"" + std::to_string(plotBottom) + "\" class=\"axis\"/>";
  body += "<line x1=\"" + std::to_string(plotLeft) + "\" y1=\"" + std::to_string(plotTop) + "\" x2=\"" +
          std::to_string(plotLeft) + "\" y2=\"" + std::to_string(plotBottom) + "\" class=\"axis\"/>";
  if (noData)
    body += "<text x=\"" + num((plotLeft + plotRight) / 2.0) + "\" y=\"" + num((plotTop + plotBottom) / 2.0) +
            "\" class=\"tick\" text-anchor=\"middle\">no data</text>";

  for (const auto& s : c.series) {
    std::string d;
    bool pen = false;
    std::size_t drawn = 0;
    std::pair<double, double> lone{};
    for (const auto& [x, y] : s.points) {
      if (std::isnan(y) || (c.logY && y <= 0)) {
        pen = false;
        continue;
      }
      d += (pen ? " L" : " M") + num(X(x)) + " " + num(Y(y));
      pen = true;
      ++drawn;
      lone = {x, y};
    }
    if (drawn == 0) continue;
    body += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + htmlEscape(s.color) + "\" stroke-width=\"" +
            num(s.strokeWidth) + "\"" + dashOf(s) +
            " stroke-linejoin=\"round\"><title>" + htmlEscape(s.label) + "</title></path>";
    if (!s.marker.empty()) {
      const std::size_t every = std::max<std::size_t>(1, (s.points.size() + 15) / 16);
      for (std::size_t k = 0; k < s.points.size(); k += every) {
        const auto& [x, y] = s.points[k];
        if (std::isnan(y) || (c.logY && y <= 0)) continue;
        body += markerSvg(s.marker, X(x), Y(y), s.color);
      }
    }
    // A single point draws no line: show it as a dot.
    if (drawn == 1)
      body += "<circle cx=\"" + num(X(lone.first)) + "\" cy=\"" + num(Y(lone.second)) + "\" r=\"3\" fill=\"" +
              htmlEscape(s.color) + "\"/>";
  }
  body += axisLabels(c.xLabel, c.yLabel, c.width, plotBottom, plotTop);
  body += leg.svg;
  return frame(c.width, height, c.title, body);
}

std::string barChartSvg(const BarChart& c) {
  const int plotTop = kTop, plotBottom = c.height - kBottom;
  const int plotLeft = kLeft, plotRight = c.width - kRight;
  double ymax = 0;
  for (const auto& [label, v] : c.bars) ymax = std::max(ymax, v);
  std::vector<double> yticks = niceTicks(0, ymax > 0 ? ymax : 1, 5);
  if (yticks.back() < ymax) yticks.push_back(yticks.back() + (yticks.size() > 1 ? yticks[1] - yticks[0] : ymax));
  const double yhi = yticks.back() > 0 ? yticks.back() : 1;
  auto Y = [&](double y) { return plotBottom - y / yhi * (plotBottom - plotTop); };

  std::string body;
  for (const double t : yticks) {
    const std::string y = num(Y(t));
    body += "<line x1=\"" + std::to_string(plotLeft) + "\" y1=\"" + y + "\" x2=\"" + std::to_string(plotRight) +
            "\" y2=\"" + y + "\" class=\"grid\"/>";
    body += "<text x=\"" + std::to_string(plotLeft - 8) + "\" y=\"" + num(Y(t) + 4) +
            "\" class=\"tick\" text-anchor=\"end\">" + gformat(t) + "</text>";
  }
  const std::size_t n = std::max<std::size_t>(c.bars.size(), 1);
  const double slot = static_cast<double>(plotRight - plotLeft) / static_cast<double>(n);
  for (std::size_t i = 0; i < c.bars.size(); ++i) {
    const auto& [label, v] = c.bars[i];
    const double x = plotLeft + slot * static_cast<double>(i);
    const double top = Y(v);
    body += "<rect x=\"" + num(x + slot * 0.12) + "\" y=\"" + num(top) + "\" width=\"" + num(slot * 0.76) +
            "\" height=\"" + num(plotBottom - top) + "\" fill=\"" + htmlEscape(c.color) + "\"><title>" +
            htmlEscape(label) + ": " + gformat(v) + "</title></rect>";
    if (v > 0)
      body += "<text x=\"" + num(x + slot / 2) + "\" y=\"" + num(top - 5) +
              "\" class=\"tick\" text-anchor=\"middle\">" + gformat(v) + "</text>";
    body += "<text x=\"" + num(x + slot / 2) + "\" y=\"" + std::to_string(plotBottom + 19) +
            "\" class=\"tick\" text-anchor=\"middle\">" + htmlEscape(label) + "</text>";
  }
  body += "<line x1=\"" + std::to_string(plotLeft) + "\" y1=\"" + std::to_string(plotBottom) + "\" x2=\"" +
          std::to_string(plotRight) + "\" y2=\"" + std::to_string(plotBottom) + "\" class=\"axis\"/>";
  body += "<line x1=\"" + std::to_string(plotLeft) + "\" y1=\"" + std::to_string(plotTop) + "\" x2=\"" +
          std::to_string(plotLeft) + "\" y2=\"" + std::to_string(plotBottom) + "\" class=\"axis\"/>";
  body += axisLabels(c.xLabel, c.yLabel, c.width, plotBottom, plotTop);
  return frame(c.width, c.height, c.title, body);
}

}  // namespace bf::top
