#include "transport/telemetry.h"

namespace bf::transport {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '?') {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inDigits = false;
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') {
      if (!inDigits) out.push_back('?');
      inDigits = true;
    } else {
      out.push_back(ch);
      inDigits = false;
    }
  }
  return out;
}

}  // namespace bf::transport
