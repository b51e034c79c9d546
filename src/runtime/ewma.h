#pragma once

// Exponentially weighted moving averages.

#include <memory>

namespace bf::runtime {

/// An exponentially weighted moving average.
class MovingAverage {
public:
  virtual ~MovingAverage() = default;
  virtual void Add(double sample) = 0;
  virtual double Value() const = 0;
  virtual void Set(double value) = 0;
};

/// Average over roughly the last `age` samples, with decay 2 / (1 + age).
///
/// For age 30 (and 0, meaning the default of 30) a plain average whose first
/// sample sets the value is returned. Any other age gives an average with a
/// warm-up: it reads 0 until the 11th sample, which starts it from the mean of
/// the first ten, so that a burst of early samples does not dominate it.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

/// The plain average (decay 2/31, no warm-up).
class SimpleEWMA final : public MovingAverage {
public:
  void Add(double sample) override;
  double Value() const override { return value_; }
  void Set(double value) override;

private:
  double value_ = 0;
  bool set_ = false;
};

/// The average with a warm-up of ten samples.
class VariableEWMA final : public MovingAverage {
public:
  static constexpr int kWarmupSamples = 10;

  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double sample) override;
  /// 0 until the warm-up is over.
  double Value() const override { return count_ <= kWarmupSamples ? 0 : value_; }
  void Set(double value) override;

private:
  double decay_;
  double value_ = 0;
  int count_ = 0;
};

}  // namespace bf::runtime
