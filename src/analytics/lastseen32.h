#pragma once

// A last-seen sketch: a fixed-memory approximate map from a 64-bit key to a 32-bit value.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace bf::analytics::lastseen32 {

/// A fixed-memory approximate map from a 64-bit key to a 32-bit value (0 =
/// never seen; as a rule a time in seconds or minutes).
///
/// Seven rows of prime lengths; a key lives in cell key mod p_i of every row.
/// Collisions can make a key look seen at another time, or make a new key look
/// seen, but a stored key never looks unseen. Not thread-safe: a sketch
/// belongs to one task.
class Sketch {
public:
  static constexpr int kRows = 7;

  /// A sketch sized for `capacity` keys; fails with "NewSketch unsupported
  /// size" when the prime table cannot serve that size.
  static Result<Sketch> NewSketch(std::uint64_t capacity);

  /// Stores `value` in every cell of the key. True when all seven replaced
  /// cells were non-zero (the key may have been seen before).
  bool Update(std::uint64_t key, std::uint32_t value);

  /// Smallest of the key's cells, or 0 at the first empty cell.
  std::uint32_t Lookup(std::uint64_t key) const;

  /// Smallest of the key's old cells (zero included); all set to `value`.
  std::uint32_t LookupAndUpdate(std::uint64_t key, std::uint32_t value);

  /// All cells to 0.
  void Reset();

  /// "Modulus %d: %v\n" for each row.
  std::string String() const;

  /// Row lengths, in row order.
  const std::vector<std::uint32_t>& moduli() const { return moduli_; }

private:
  Sketch() = default;
  std::size_t cell(int row, std::uint64_t key) const { return offsets_[row] + key % moduli_[row]; }

  std::vector<std::uint32_t> moduli_;
  std::vector<std::size_t> offsets_;
  std::vector<std::uint32_t> cells_;
};

}  // namespace bf::analytics::lastseen32
