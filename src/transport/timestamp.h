#pragma once

// Ts: the whole-second time stamp of metric samples and binary frames.

#include <cstdint>
#include <initializer_list>

#include "common/time.h"

namespace bf::transport {

/// Whole seconds since 1970-01-01 UTC in 32 unsigned bits: the time stamp of
/// every metric sample and binary frame.
class Ts {
public:
  constexpr Ts() = default;
  constexpr explicit Ts(std::uint32_t seconds) : s_(seconds) {}

  /// The current time truncated to whole seconds (modulo 2^32).
  static Ts Now();
  /// The whole second that contains `t` (modulo 2^32).
  static Ts From(bf::Time t);

  constexpr std::uint32_t seconds() const { return s_; }
  /// This second as a wall-clock instant.
  bf::Time Time() const { return bf::Time::fromUnix(s_); }

  /// A fixed pseudo-random second inside the period that contains this one.
  /// @param period length of the period in seconds (0 is treated as 1)
  /// @param seeds at most the first seed is used; it shifts the choice so that
  ///        different jobs of one agent land on different seconds
  Ts RandomlyWithin(std::uint32_t period, std::initializer_list<std::uint32_t> seeds = {}) const;
  /// A fixed pseudo-random second inside the period that starts at this second:
  /// start + (u mod period), with u the first four bytes (big-endian) of the MD5
  /// of the four big-endian bytes of (start + seed). Many agents given the same
  /// start thus spread their periodic work over the period.
  Ts RandomlyWithinNext(std::uint32_t period, std::initializer_list<std::uint32_t> seeds = {}) const;

  constexpr auto operator<=>(const Ts&) const = default;

private:
  std::uint32_t s_ = 0;
};

}  // namespace bf::transport
