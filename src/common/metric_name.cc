#include "common/metric_name.h"

namespace bf {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  ScrubMetricNameComponentInto(out, text);
  return out;
}

void ScrubMetricNameComponentInto(std::string& out, std::string_view text) {
  out.clear();
  for (const char ch : text) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '?') {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  DigestNumbersInto(out, text);
  return out;
}

void DigestNumbersInto(std::string& out, std::string_view text) {
  out.clear();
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
}

}  // namespace bf
