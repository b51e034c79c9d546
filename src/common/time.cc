#include "common/time.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace bf {

namespace {

// Writes v / 10^prec with trailing fractional zeros removed ("1.5", "2").
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  std::uint64_t frac = v % div;
  if (frac == 0) return;
  char digits[24];
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    digits[prec - 1 - i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  n = prec;
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

std::string Duration::toString() const {
  if (ns_ == 0) return "0s";
  const bool neg = ns_ < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns_ + 1)) + 1 : static_cast<std::uint64_t>(ns_);
  std::string out = neg ? "-" : "";
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const std::uint64_t hours = u / 3600000000000ULL;
  u -= hours * 3600000000000ULL;
  const std::uint64_t minutes = u / 60000000000ULL;
  u -= minutes * 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, u, 9);
  out += "s";
  return out;
}

Result<Duration> Duration::parse(std::string_view text) {
  const std::string orig(text);
  auto bad = [&] { return Error("time: invalid duration \"" + orig + "\""); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return bad();
  long double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    std::size_t j = i;
    while (j < text.size() && !(text[j] >= '0' && text[j] <= '9') && text[j] != '.') ++j;
    const std::string_view unit = text.substr(i, j - i);
    long double mult = 0;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Error("time: missing unit in duration \"" + orig + "\"");
    else
      return Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    total += value * mult;
    text.remove_prefix(j);
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return bad();
  const auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
  return Duration(neg ? -ns : ns);
}

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::fromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return Time::fromUnix(ts.tv_sec, ts.tv_nsec);
}

std::string Time::formatUtc(const char* strftimeFormat) const {
  const time_t secs = static_cast<time_t>(unix());
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[128];
  const std::size_t n = strftime(buf, sizeof buf, strftimeFormat, &parts);
  return std::string(buf, n);
}

std::string Time::rfc3339Nano() const {
  const std::int64_t nsec = ns_ - unix() * 1000000000;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
  return formatUtc("%Y-%m-%dT%H:%M:%S") + frac + "Z";
}

}  // namespace bf
