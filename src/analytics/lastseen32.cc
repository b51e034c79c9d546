/*
 * Remembers a 32-bit value per key in seven rows of cells. NewSketch lays them out with MakeRows,
 * and each write overwrites the key's cell in every row. Keys that share a cell therefore replace
 * each other's value.
 */
#include "analytics/lastseen32.h"

#include <algorithm>

#include "analytics/lastseen.h"
#include "common/format.h"

namespace bf::analytics::lastseen32 {

Result<Sketch> Sketch::NewSketch(std::uint64_t capacity) {
  auto rows = lastseen::MakeRows(capacity, kRows);
  if (!rows) return rows.error();
  Sketch s;
  s.moduli_ = std::move(rows->moduli);
  s.offsets_ = std::move(rows->offsets);
  s.cells_.assign(rows->cells, 0);
  return s;
}

bool Sketch::Update(std::uint64_t key, std::uint32_t value) {
  bool allSet = true;
  for (int i = 0; i < kRows; ++i) {
    auto& c = cells_[cell(i, key)];
    if (c == 0) allSet = false;
    c = value;
  }
  return allSet;
}

std::uint32_t Sketch::Lookup(std::uint64_t key) const {
  std::uint32_t min = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    const auto c = cells_[cell(i, key)];
    if (c == 0) return 0;
    // If values grow over time, a colliding key can only raise a cell, so the minimum is closest.
    min = std::min(min, c);
  }
  return min;
}

std::uint32_t Sketch::LookupAndUpdate(std::uint64_t key, std::uint32_t value) {
  std::uint32_t min = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    auto& c = cells_[cell(i, key)];
    // No early exit at a zero: the remaining cells must still receive the value.
    min = std::min(min, c);
    c = value;
  }
  return min;
}

void Sketch::Reset() {
  std::fill(cells_.begin(), cells_.end(), 0);
}

std::string Sketch::String() const {
  return lastseen::RowsString(moduli_, offsets_, cells_);
}

}  // namespace bf::analytics::lastseen32
