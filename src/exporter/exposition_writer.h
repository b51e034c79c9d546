#pragma once

// ExpositionWriter: the families and sample lines of the Prometheus text and
// OpenMetrics formats, appended to a string.

#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/exposition.h"

namespace bf::exporter {

/// Appends `v` in decimal.
void AppendUint(std::string& out, std::uint64_t v);
/// Appends `ns` nanoseconds as seconds.
void AppendSeconds(std::string& out, std::int64_t ns);

/// One family's header and samples, in either format. A sample line is
/// begin(), its labels, then one of the value calls, which ends the line.
class ExpositionWriter {
public:
  ExpositionWriter(ExpositionFormat f, std::string& out) : om_(f == ExpositionFormat::OpenMetrics), out_(out) {}

  /// The HELP and TYPE lines. `base` is the family name without the
  /// "_total" of counters or the "_info" of info metrics, which the text
  /// format adds (and shows an info metric as a gauge).
  void family(std::string_view base, std::string_view type, std::string_view help);

  /// Starts a sample line: name, suffix and "{".
  ExpositionWriter& begin(std::string_view name, std::string_view suffix = "") {
    out_ += name;
    out_ += suffix;
    out_ += '{';
    first_ = true;
    return *this;
  }
  /// A label whose value is escaped.
  ExpositionWriter& label(std::string_view name, std::string_view value) {
    separate(name);
    AppendLabelValue(out_, value);
    out_ += '"';
    return *this;
  }
  /// A label whose value needs no escaping (numbers, fixed words).
  ExpositionWriter& rawLabel(std::string_view name, std::string_view value) {
    separate(name);
    out_ += value;
    out_ += '"';
    return *this;
  }
  void valueUint(std::uint64_t v) {
    out_ += "} ";
    AppendUint(out_, v);
    out_ += '\n';
  }
  void valueSeconds(std::int64_t ns) {
    out_ += "} ";
    AppendSeconds(out_, ns);
    out_ += '\n';
  }
  void value(double v);
  /// A sample without labels.
  void plain(std::string_view name, std::string_view suffix, std::uint64_t v) {
    out_ += name;
    out_ += suffix;
    out_ += ' ';
    AppendUint(out_, v);
    out_ += '\n';
  }
  std::string& out() { return out_; }

private:
  void separate(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += name;
    out_ += "=\"";
  }

  bool om_;
  std::string& out_;
  bool first_ = true;
};

}  // namespace bf::exporter
