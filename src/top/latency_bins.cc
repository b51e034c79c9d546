#include "top/latency_bins.h"

#include <algorithm>
#include <cmath>

namespace bf::top {

int LatencyBins::binOf(std::int64_t nanos, int perOctave) {
  if (nanos <= 1000) return 0;
  const int last = perOctave * kOctaves - 1;
  const double b = std::floor(std::log2(static_cast<double>(nanos) / 1000.0) * perOctave);
  if (b >= last) return last;
  return static_cast<int>(b);
}

double LatencyBins::middleOf(int bin, int perOctave) {
  return 1000.0 * std::exp2((bin + 0.5) / perOctave);
}

void LatencyBins::add(std::int64_t nanos) {
  const auto bin = static_cast<std::uint16_t>(binOf(nanos, perOctave_));
  ++count_;
  // Durations of one statement cluster in a few dozen bins: a binary search
  // finds the bin, and a new one is rare once the statement has run a while.
  auto it = std::lower_bound(bins_.begin(), bins_.end(), bin,
                             [](const std::pair<std::uint16_t, std::uint32_t>& e, std::uint16_t b) { return e.first < b; });
  if (it != bins_.end() && it->first == bin) {
    ++it->second;
    return;
  }
  bins_.insert(it, {bin, 1});
}

void LatencyBins::merge(const LatencyBins& other) {
  if (other.bins_.empty()) return;
  if (bins_.empty()) perOctave_ = other.perOctave_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  out.reserve(bins_.size() + other.bins_.size());
  auto a = bins_.begin();
  auto b = other.bins_.begin();
  while (a != bins_.end() || b != other.bins_.end()) {
    if (b == other.bins_.end() || (a != bins_.end() && a->first < b->first)) {
      out.push_back(*a++);
    } else if (a == bins_.end() || b->first < a->first) {
      out.push_back(*b++);
    } else {
      out.emplace_back(a->first, a->second + b->second);
      ++a;
      ++b;
    }
  }
  bins_ = std::move(out);
  count_ += other.count_;
}

double LatencyBins::quantile(double q) const {
  if (count_ == 0) return 0;
  // The rank of the q-quantile, 1-based: the smallest value with at least
  // q*n values at or below it.
  auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (rank < 1) rank = 1;
  std::uint64_t seen = 0;
  for (const auto& [bin, n] : bins_) {
    seen += n;
    if (seen >= rank) return middleOf(bin, perOctave_);
  }
  return middleOf(bins_.back().first, perOctave_);
}

}  // namespace bf::top
