#pragma once

// A sparse log-scale histogram of durations: mergeable quantiles of a
// statement's latency within one period of the report's timeline.

#include <cstdint>
#include <utility>
#include <vector>

namespace bf::top {

/// Durations counted in bins that grow by 2^(1/32) (about 2.2%), from 1us up
/// to about 36 minutes; shorter and longer durations fall into the end bins.
/// A quantile is answered with the geometric middle of its bin, so it is
/// within about 1.1% of a true sample value (with 64 bins an octave, 0.55%).
/// Only bins that were hit take memory, and two histograms of the same
/// resolution merge exactly, which a rank summary cannot.
class LatencyBins {
public:
  static constexpr int kBinsPerOctave = 32;
  static constexpr int kFineBinsPerOctave = 64;
  static constexpr int kOctaves = 31;  ///< 1us * 2^31 ~ 36 minutes
  static constexpr int kBins = kBinsPerOctave * kOctaves;

  explicit LatencyBins(int binsPerOctave = kBinsPerOctave) : perOctave_(static_cast<std::uint8_t>(binsPerOctave)) {}

  void add(std::int64_t nanos);
  void merge(const LatencyBins& other);
  /// The q-quantile in nanoseconds (q in [0, 1]); 0 when empty.
  double quantile(double q) const;
  std::uint64_t count() const { return count_; }

  /// Bins per octave of this histogram.
  int resolution() const { return perOctave_; }
  /// The hit bins as (bin, count), in bin order.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>>& bins() const { return bins_; }

  /// The bin of a duration, and the middle of a bin in nanoseconds, at a
  /// resolution of `perOctave` bins an octave.
  static int binOf(std::int64_t nanos, int perOctave = kBinsPerOctave);
  static double middleOf(int bin, int perOctave = kBinsPerOctave);

private:
  // (bin, count), sorted by bin.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> bins_;
  std::uint64_t count_ = 0;
  std::uint8_t perOctave_;
};

}  // namespace bf::top
