#pragma once

// Prime tables shared by the last-seen sketches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/result.h"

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

/// The rows of a sketch: one prime modulus per row (the smallest primes from
/// RowStart(capacity)) and where each row starts in one flat array of cells.
struct Rows {
  std::vector<std::uint32_t> moduli;
  std::vector<std::size_t> offsets;
  std::size_t cells = 0;  ///< total cells of all rows
};

/// The layout of `rows` rows for `capacity`; the error "NewSketch unsupported
/// size" when the prime table has too few primes from there.
Result<Rows> MakeRows(std::uint64_t capacity, int rows);

/// The cells of each row, one line per row: "Modulus M: [c0 c1 ...]".
template <class Cell>
std::string RowsString(const std::vector<std::uint32_t>& moduli, const std::vector<std::size_t>& offsets,
                       const std::vector<Cell>& cells) {
  std::string out;
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(offsets[i]);
    out += bf::format("Modulus %d: %v\n", moduli[i], std::vector<Cell>(first, first + moduli[i]));
  }
  return out;
}

}  // namespace bf::analytics::lastseen
