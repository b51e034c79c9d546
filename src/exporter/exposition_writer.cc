#include "exporter/exposition_writer.h"

#include <charconv>

namespace bf::exporter {

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendSeconds(std::string& out, std::int64_t ns) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ns) / 1e9);
  out.append(buf, r.ptr);
}

void ExpositionWriter::family(std::string_view base, std::string_view type, std::string_view help) {
  std::string_view shownType = type;
  std::string_view suffix;
  if (type == "counter") {
    suffix = om_ ? "" : "_total";
  } else if (type == "info" && !om_) {
    suffix = "_info";
    shownType = "gauge";
  }
  out_ += "# HELP ";
  out_ += base;
  out_ += suffix;
  out_ += ' ';
  out_ += help;
  out_ += "\n# TYPE ";
  out_ += base;
  out_ += suffix;
  out_ += ' ';
  out_ += shownType;
  out_ += '\n';
}

void ExpositionWriter::value(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_ += "} ";
  out_.append(buf, r.ptr);
  out_ += '\n';
}

}  // namespace bf::exporter
