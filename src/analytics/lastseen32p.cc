/*
 * Remembers a value per key and reports how surely it belongs to that key. NewSketch lays out the
 * rows with MakeRows; LookupAndUpdate then reads and overwrites the key's seven cells in one pass.
 * Until Reset it also keeps a lower and an upper count of new keys.
 */
#include "analytics/lastseen32p.h"

#include <algorithm>

#include "analytics/lastseen.h"
#include "common/format.h"

namespace bf::analytics::lastseen32p {

Result<Sketch> Sketch::NewSketch(std::uint64_t capacity) {
  auto rows = lastseen::MakeRows(capacity, kRows);
  if (!rows) return rows.error();
  Sketch s;
  s.moduli_ = std::move(rows->moduli);
  s.offsets_ = std::move(rows->offsets);
  s.cells_.assign(rows->cells, 0);
  // Integer ceiling: a first row of 149 gives (1043 + 9) / 10 = 105.
  s.capacity_ = (7 * s.moduli_[0] + 9) / 10;
  return s;
}

std::pair<std::uint32_t, SeenCertainty> Sketch::LookupAndUpdate(std::uint64_t key, std::uint32_t value) {
  if (firstValue_ == 0) {
    // Value 0 with a key whose low 32 bits are 0 would store a cell that looks empty.
    if (value == 0) value = 1;
    firstValue_ = lastValue_ = value;
  } else if (value < lastValue_) {
    value = lastValue_;
  } else {
    lastValue_ = value;
  }
  const auto low = static_cast<std::uint32_t>(key);
  const std::uint64_t stored = (static_cast<std::uint64_t>(value) << 32) | low;
  SeenCertainty certainty = MaybeSeen;
  std::uint32_t result = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    auto& cell = cells_[offsets_[i] + key % moduli_[i]];
    if (certainty != NotSeen) {
      if (cell == 0) {
        certainty = NotSeen;
        // This outranks an earlier match, because storing a key fills all its cells.
        result = 0;
      } else if (certainty == MaybeSeen) {
        const auto high = static_cast<std::uint32_t>(cell >> 32);
        if (static_cast<std::uint32_t>(cell) == low) {
          certainty = Seen;
          result = high;
        } else {
          result = std::min(result, high);
        }
      }
    }
    cell = stored;
  }
  if (certainty == NotSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (certainty == MaybeSeen) {
    // A MaybeSeen key may be new, so only the upper count grows.
    ++usedUpper_;
  }
  return {result, certainty};
}

void Sketch::Reset() {
  std::fill(cells_.begin(), cells_.end(), 0);
  usedLower_ = usedUpper_ = firstValue_ = lastValue_ = 0;
}

std::string Sketch::String() const {
  return lastseen::RowsString(moduli_, offsets_, cells_);
}

}  // namespace bf::analytics::lastseen32p
