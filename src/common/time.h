#pragma once

// Duration and Time, with the text forms used in logs and option listings.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace bf {

/// A signed span of time in nanoseconds, with the text form used in logs and
/// option listings ("1h0m0s", "1.5s", "250ms").
class Duration {
public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit from chrono
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::int64_t nanoseconds() const { return ns_; }
  constexpr std::int64_t microseconds() const { return ns_ / 1000; }
  constexpr std::int64_t milliseconds() const { return ns_ / 1000000; }
  constexpr double seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  /// Text form: "0s", "999ns", "1.5µs", "250ms", "1.5s", "1m30s", "1h0m0s".
  std::string toString() const;
  /// Parses the same text form (units ns, us, µs, ms, s, m, h; "0" alone allowed).
  static Result<Duration> parse(std::string_view text);

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(std::int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(std::int64_t k) const { return Duration(ns_ / k); }
  constexpr std::int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }
  constexpr Duration& operator-=(Duration o) {
    ns_ -= o.ns_;
    return *this;
  }

private:
  std::int64_t ns_ = 0;
};

constexpr Duration operator*(std::int64_t k, Duration d) {
  return d * k;
}

constexpr Duration kNanosecond{1};
constexpr Duration kMicrosecond{1000};
constexpr Duration kMillisecond{1000000};
constexpr Duration kSecond{1000000000};
constexpr Duration kMinute{60 * kSecond.nanoseconds()};
constexpr Duration kHour{60 * kMinute.nanoseconds()};

/// A wall-clock instant in nanoseconds since 1970-01-01 UTC. The default value
/// is the zero time, which means "unset".
class Time {
public:
  constexpr Time() = default;
  static constexpr Time fromUnixNanos(std::int64_t ns) { return Time(ns); }
  static constexpr Time fromUnix(std::int64_t sec, std::int64_t nsec = 0) { return Time(sec * 1000000000 + nsec); }
  static Time now();
  /// The wall clock at the kernel's tick resolution (a few ms): much cheaper
  /// than now(), for marks that are replaced by real event times anyway.
  static Time coarseNow();

  constexpr bool isZero() const { return ns_ == 0; }
  constexpr std::int64_t unixNanos() const { return ns_; }
  constexpr std::int64_t unix() const { return ns_ >= 0 ? ns_ / 1000000000 : -((-ns_ + 999999999) / 1000000000); }

  constexpr Time operator+(Duration d) const { return Time(ns_ + d.nanoseconds()); }
  constexpr Time operator-(Duration d) const { return Time(ns_ - d.nanoseconds()); }
  constexpr Duration operator-(Time o) const { return Duration(ns_ - o.ns_); }
  constexpr auto operator<=>(const Time&) const = default;

  /// RFC 3339 in UTC with nanoseconds: "2026-12-14T04:50:58.123456789Z".
  std::string rfc3339Nano() const;
  /// Formats in UTC with strftime conversions.
  std::string formatUtc(const char* strftimeFormat) const;

private:
  constexpr explicit Time(std::int64_t ns) : ns_(ns) {}
  std::int64_t ns_ = 0;
};

/// Monotonic clock for time-outs and pacing.
using SteadyClock = std::chrono::steady_clock;

}  // namespace bf
