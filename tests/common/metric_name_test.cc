/*
 * Checks two text rewrites for metric names: one lowers case and turns separators into
 * underscores, the other masks numbers.
 */
#include "common/metric_name.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

// Runs of replaced characters become one underscore, dropped at the start but kept at the end: "
// My-DB " gives "my_db_". Both UTF-8 bytes of ï share one.
TEST(ScrubMetricNameComponent, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10_1_2_3"},
      {"  My-DB ", "my_db_"},
      {"Shop 2019 ", "shop_2019_"},
      {"fe80::1", "fe80_1"},
      {"a?b", "a?b"},
      {"___x__y", "x_y"},
      {"", ""},
      {"--", ""},
      {"Ünïcode", "n_code"},
      {"UPPER_lower09", "upper_lower09"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(DigestNumbers, ReplacesEachRunOfDigitsByOneMark) {
  EXPECT_EQ(DigestNumbers("shop_2019"), "shop_?");
  EXPECT_EQ(DigestNumbers("a1b22c333"), "a?b?c?");
  EXPECT_EQ(DigestNumbers("12"), "?");
  EXPECT_EQ(DigestNumbers("no digits"), "no digits");
  EXPECT_EQ(DigestNumbers(""), "");
}

}  // namespace
}  // namespace bf
