#pragma once

// A last-seen sketch that tells collisions apart (value and key bits per cell).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace bf::analytics::lastseen32p {

/// How sure a lookup is that the key was stored before.
enum SeenCertainty : std::uint8_t {
  NotSeen = 0,    ///< some cell of the key was empty
  MaybeSeen = 1,  ///< all cells taken, none by this key's low 32 bits
  Seen = 2,       ///< a cell held this key's low 32 bits
};

/// A last-seen sketch that also tells collisions apart: each cell keeps the
/// value in its high 32 bits and the low 32 bits of the key that wrote it.
/// Values never decrease. Not thread-safe: a sketch belongs to one task.
class Sketch {
public:
  static constexpr int kRows = 7;

  /// A sketch sized for `capacity` keys; fails with "NewSketch unsupported
  /// size" when the prime table cannot serve that size.
  static Result<Sketch> NewSketch(std::uint64_t capacity);

  /// The key's previous value and how sure that is; stores `value` (raised
  /// to the largest value stored so far, and 0 on first use stored as 1).
  std::pair<std::uint32_t, SeenCertainty> LookupAndUpdate(std::uint64_t key, std::uint32_t value);

  void Reset();

  /// "Modulus %d: %v\n" for each row.
  std::string String() const;

  /// ceil(7 * first row length / 10).
  std::uint32_t capacity() const { return capacity_; }
  /// Keys certainly new so far.
  std::uint32_t usedLower() const { return usedLower_; }
  /// Keys possibly new so far.
  std::uint32_t usedUpper() const { return usedUpper_; }
  const std::vector<std::uint32_t>& moduli() const { return moduli_; }

private:
  Sketch() = default;

  std::vector<std::uint32_t> moduli_;
  std::vector<std::size_t> offsets_;
  std::vector<std::uint64_t> cells_;
  std::uint32_t capacity_ = 0;
  std::uint32_t usedLower_ = 0;
  std::uint32_t usedUpper_ = 0;
  std::uint32_t firstValue_ = 0;
  std::uint32_t lastValue_ = 0;
};

}  // namespace bf::analytics::lastseen32p
