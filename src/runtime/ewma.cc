/*
 * Each average keeps one running value and moves it towards every new sample by a fixed fraction,
 * so past samples need not be stored.
 */
#include "runtime/ewma.h"

namespace bf::runtime {

namespace {
constexpr double kAverageAge = 30;
constexpr double kSimpleDecay = 2 / (kAverageAge + 1);
}  // namespace

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 0 || age == kAverageAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

void SimpleEWMA::Add(double sample) {
  if (!set_) {
    value_ = sample;
    set_ = true;
  } else {
    value_ = value_ * (1 - kSimpleDecay) + sample * kSimpleDecay;
  }
}

void SimpleEWMA::Set(double value) {
  value_ = value;
  set_ = true;
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += sample;
  } else if (count_ == kWarmupSamples) {
    ++count_;
    // Until now value_ held a sum, so it is divided once here. At age 9 (decay 0.2), ten samples
    // of 5 and then a 10 give 5 * 0.8 + 10 * 0.2 = 6.
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + sample * decay_;
  } else {
    value_ = value_ * (1 - decay_) + sample * decay_;
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Ends the warm-up, or Value() would go on reading 0 and later samples would be added to the
  // value as if it were a sum.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

}  // namespace bf::runtime
