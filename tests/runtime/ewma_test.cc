/*
 * Checks the two moving averages that NewMovingAverage hands out: one reports 0 until more than
 * ten samples are in, the other takes its value from the first sample.
 */
#include "runtime/ewma.h"

#include <gtest/gtest.h>

namespace bf::runtime {
namespace {

TEST(EwmaTest, WarmUpThenDecay) {
  auto avg = NewMovingAverage(5);  // decay 1/3
  ASSERT_NE(dynamic_cast<VariableEWMA*>(avg.get()), nullptr);
  for (int i = 0; i < 10; ++i) {
    avg->Add(2);
    EXPECT_EQ(avg->Value(), 0) << "sample " << i + 1;
  }
  avg->Add(8);  // (20/10) * 2/3 + 8 * 1/3
  EXPECT_DOUBLE_EQ(avg->Value(), 4);
  avg->Add(1);
  EXPECT_DOUBLE_EQ(avg->Value(), 3);
}

TEST(EwmaTest, PlainAverageForThirtyAndZero) {
  for (double age : {30.0, 0.0}) {
    auto avg = NewMovingAverage(age);
    ASSERT_NE(dynamic_cast<SimpleEWMA*>(avg.get()), nullptr);
    avg->Add(5);
    EXPECT_DOUBLE_EQ(avg->Value(), 5) << "the first sample sets the value";
    avg->Add(0);
    // Ages 30 and 0 share one weight: 2/31 for the new sample, so 5 keeps 29/31 of itself.
    EXPECT_DOUBLE_EQ(avg->Value(), 5 * 29.0 / 31);
  }
}

TEST(EwmaTest, SetEndsWarmUp) {
  VariableEWMA avg(1);  // decay 1
  avg.Set(7);
  EXPECT_EQ(avg.Value(), 7);
  avg.Add(3);
  EXPECT_EQ(avg.Value(), 3);
}

}  // namespace
}  // namespace bf::runtime
