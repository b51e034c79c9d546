/*
 * Sums increments into fixed 90-second buckets and derives a verdict from their averages. After
 * construction Inc makes every state change, using the times it is given, while the clock serves
 * only the start time and Primed. The other queries read what the last bucket change left.
 */
#include "analytics/ratedetector.h"

#include <utility>

#include "common/format.h"

namespace bf::analytics::ratedetector {

Detector::Detector(double threshold, Clock clock) : threshold_(threshold), clock_(std::move(clock)) {
  if (!clock_) clock_ = bf::Time::now;
  startingTime_ = clock_().unix();
}

Detector Detector::New(double threshold, Clock clock) {
  return Detector(threshold, std::move(clock));
}

void Detector::Inc(double x, bf::Time t) {
  const std::int64_t s = t.unix();
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    // A new bucket began: judge the bucket before the one that just ended,
    // then close the ended one.
    if (previousAvgRate_ >= threshold_) {
      // Judging runs one bucket late: after three buckets at or above the threshold, the count
      // reaches 3 only when the fourth one ends.
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    const double old = previousAvgRate_;
    previousAvgRate_ = numSeconds_ != 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += x;
  // Several increments within one second add one second: 30 and 10 in one second, then 20 in the
  // next, average 30.
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

bool Detector::Primed() const {
  const std::int64_t age = (clock_().unix() - startingTime_) / bucketWidth_;
  return age >= 2 && (age >= 4 || iterationsOverThreshold_ == 0);
}

bool Detector::HighRate() const {
  return iterationsOverThreshold_ >= 3 && decay_ > -0.5;
}

double Detector::Rate() const {
  if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

std::string Detector::String() const {
  return bf::format("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_, HighRate());
}

}  // namespace bf::analytics::ratedetector
