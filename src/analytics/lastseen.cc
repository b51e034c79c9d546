/*
 * Chooses prime row lengths for the sketches' cell arrays. A capacity becomes a starting number,
 * the primes from there become the rows, and running sums give each row's offset. The primes come
 * from a bitmap that is sieved once, on first use.
 */
#include "analytics/lastseen.h"

#include <array>
#include <cmath>

namespace bf::analytics::lastseen {

namespace {

constexpr std::size_t kWords = 11704;
static_assert(kWords * 128 == kPrimeLimit);

// Bit j of word w is set when 128*w + 2*j + 1 is prime (odd numbers only).
struct PrimeBitmap {
  std::array<std::uint64_t, kWords> words{};

  PrimeBitmap() {
    std::vector<bool> composite(kPrimeLimit, false);
    for (std::uint32_t i = 3; static_cast<std::uint64_t>(i) * i < kPrimeLimit; i += 2) {
      if (composite[i]) continue;
      // Smaller multiples have a smaller prime factor; i is at most 1223 here, so i * i fits in 32
      // bits.
      for (std::uint32_t k = i * i; k < kPrimeLimit; k += 2 * i) composite[k] = true;
    }
    for (std::uint32_t v = 3; v < kPrimeLimit; v += 2) {
      if (!composite[v]) words[v / 128] |= std::uint64_t{1} << ((v % 128) / 2);
    }
  }

  // Ask only for odd v: 130 and 131 share word 1, bit 1.
  bool isOddPrime(std::uint32_t v) const { return (words[v / 128] >> ((v % 128) / 2)) & 1; }
};

const PrimeBitmap& bitmap() {
  static const PrimeBitmap b;
  return b;
}

}  // namespace

std::vector<std::uint32_t> GetPrimesFrom(std::uint32_t start, std::size_t n) {
  std::vector<std::uint32_t> out;
  if (n == 0) return out;
  out.reserve(n);
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  const auto& b = bitmap();
  for (std::uint32_t v = start | 1; v < kPrimeLimit && out.size() < n; v += 2) {
    if (b.isOddPrime(v)) out.push_back(v);
  }
  return out;
}

std::uint32_t RowStart(std::uint64_t capacity) {
  const double start = std::ceil(static_cast<double>(capacity) * 10.0 / 7.0);
  // Converting an out-of-range double is undefined; from this value no primes are found, so
  // MakeRows fails.
  if (start >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(start);
}

Result<Rows> MakeRows(std::uint64_t capacity, int rows) {
  Rows r;
  r.moduli = GetPrimesFrom(RowStart(capacity), static_cast<std::size_t>(rows));
  if (r.moduli.size() < static_cast<std::size_t>(rows)) return Error("NewSketch unsupported size");
  for (auto p : r.moduli) {
    // Capacity 100 starts at 143, so the rows are 149, 151, 157 and so on, at offsets 0, 149, 300.
    r.offsets.push_back(r.cells);
    r.cells += p;
  }
  return r;
}

}  // namespace bf::analytics::lastseen
