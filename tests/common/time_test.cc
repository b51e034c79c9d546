/*
 * Checks durations and their text form in both directions, then points in time built from Unix
 * seconds and nanoseconds.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(DurationTest, TextForm) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(999), "999ns"},
      {Duration(1500), "1.5\u00b5s"},
      {250 * kMillisecond, "250ms"},
      {1500 * kMillisecond, "1.5s"},
      {kHour, "1h0m0s"},
      {90 * kSecond, "1m30s"},
      {2 * kHour + 45 * kMinute + 500 * kMillisecond, "2h45m0.5s"},
      {-5 * kSecond, "-5s"},
      {61 * kMinute, "1h1m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.d.toString(), c.text);
    // Parsing the printed text must give back the same count, so no row may lose nanoseconds when
    // printed.
    auto back = Duration::parse(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.d);
  }
}

TEST(DurationTest, ParseAcceptsGoFormsAndRejectsGarbage) {
  EXPECT_EQ(*Duration::parse("0"), Duration(0));
  EXPECT_EQ(*Duration::parse("1h30m"), 90 * kMinute);
  EXPECT_EQ(*Duration::parse("300us"), 300 * kMicrosecond);
  EXPECT_EQ(*Duration::parse("+2.5m"), 150 * kSecond);
  // A number needs a unit, with plain zero as the exception: "5" is refused while "0" passes
  // above.
  for (const char* bad : {"", "5", "1x", "h", ".s", "1.5.5s", "--1s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Duration::parse(bad));
  }
}

TEST(TimeTest, ZeroValueAndArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  Time t = Time::fromUnix(1765688000, 123456789);
  EXPECT_FALSE(t.isZero());
  EXPECT_EQ((t + kSecond) - t, kSecond);
  EXPECT_EQ(t.unix(), 1765688000);
  EXPECT_EQ(t.rfc3339Nano(), "2025-12-14T04:53:20.123456789Z");
  // This instant is half a second before the epoch; its seconds round down to -1, not towards
  // zero.
  EXPECT_EQ(Time::fromUnix(-1, 500000000).unix(), -1);
}

}  // namespace
}  // namespace bf
