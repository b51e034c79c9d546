#pragma once

// A rate detector: 90-second bucket averages with warm-up and hysteresis rules.

#include <cstdint>
#include <functional>
#include <string>

#include "common/time.h"

namespace bf::analytics::ratedetector {

/// The wall clock a detector reads for its start and its warm-up; tests replace it.
using Clock = std::function<bf::Time()>;

/// Watches a rate of increments per second. Increments are summed per
/// 90-second bucket and averaged over the seconds that had increments; the
/// rate counts as high once three consecutive completed buckets followed a
/// bucket at or above the threshold and the average is not falling fast.
/// Not thread-safe: a detector belongs to one task.
class Detector {
public:
  static constexpr std::int64_t kBucketWidth = 90;

  /// A detector that reports rates at or above `threshold` per second as high.
  static Detector New(double threshold, Clock clock = bf::Time::now);

  /// Adds `x` at time `t` (whole seconds count).
  void Inc(double x, bf::Time t);
  /// Long enough since creation to judge: two buckets, or four when high
  /// buckets were already seen.
  bool Primed() const;
  /// The rate stayed at or above the threshold for three completed buckets
  /// and did not drop by more than 0.5 at the last bucket change.
  bool HighRate() const;
  /// The last completed bucket's average; below the high-rate verdict a value
  /// at or above the threshold is reported as threshold - 1.
  double Rate() const;
  /// "%0.2f\t%0.2f\t%d\t%v": previous average, decay, buckets over the
  /// threshold, high rate.
  std::string String() const;

  double threshold() const { return threshold_; }
  double previousAvgRate() const { return previousAvgRate_; }
  double decay() const { return decay_; }
  double currentValue() const { return currentValue_; }
  std::int64_t iterationsOverThreshold() const { return iterationsOverThreshold_; }

private:
  Detector(double threshold, Clock clock);

  double threshold_ = 0;
  std::int64_t bucketWidth_ = kBucketWidth;
  std::int64_t startingTime_ = 0;
  std::int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  std::int64_t iterationsOverThreshold_ = 0;
  Clock clock_;
};

}  // namespace bf::analytics::ratedetector
