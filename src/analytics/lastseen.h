#pragma once

#include <cstdint>
#include <vector>

namespace bf::analytics::lastseen {

/// Largest number (exclusive) the prime table covers.
inline constexpr std::uint32_t kPrimeLimit = 1498112;

/// The `n` smallest primes not below `start`, ascending (the list begins with
/// 2 when start is 2 or less). Only primes below kPrimeLimit are available:
/// when fewer than `n` exist in range the list is shorter.
std::vector<std::uint32_t> GetPrimesFrom(std::uint32_t start, std::size_t n);

/// Size of the first row of a sketch sized for `capacity` keys: the rows start
/// at ceil(capacity * 10 / 7), so that a sketch stays about 70% full.
std::uint32_t RowStart(std::uint64_t capacity);

}  // namespace bf::analytics::lastseen
