/*
 * Checks a printf-like formatter that takes typed arguments, and two helpers that join their
 * operands without a format string. Missing, extra or mismatched arguments do not fail the call:
 * they are reported inside the returned text.
 */
#include "common/format.h"

#include <vector>

#include <gtest/gtest.h>

namespace bf {
namespace {

// Shows that %v prints a user type through its toString method.
struct Device {
  std::string toString() const { return "lo(IsLoopback 127.0.0.1:5432)"; }
};

TEST(FormatTest, Placeholders) {
  const std::vector<int> ids = {1, 2, 3};
  const std::string name = "q";
  // In the rows below, 2.25 with %.1f gives 2.2 because the value is an exact tie and rounds to
  // the even digit. A width counts the sign, so -42 with %05d becomes -0042.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {format("%s=%d", "a", 42), "a=42"},
      {format("%x %X %o %b", 255, 255u, 8, 5), "ff FF 10 101"},
      {format("%016x", 0xabcULL), "0000000000000abc"},
      {format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {format("%.1f %f", 2.25, 1.5), "2.2 1.500000"},
      {format("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {format("%q", "caf\xc3\xa9\x01"), "\"caf\xc3\xa9\\x01\""},
      {format("%v %v %v", true, 3.5, ids), "true 3.5 [1 2 3]"},
      {format("%v", Device{}), "lo(IsLoopback 127.0.0.1:5432)"},
      {format("%c%c", 'o', 107), "ok"},
      {format("%s", name), "q"},
      {format("%v", 250 * kMillisecond), "250ms"},
      {format("%v", Error("EOF")), "EOF"},
      {format("100%% %d", 1), "100% 1"},
      {format("%-8s|", "ab"), "ab      |"},
      {format("%x", std::string("AZ")), "415a"},
      {format("%d"), "%!d(MISSING)"},
      {format("%d", 1, 2), "1%!(EXTRA 2)"},
      {format("%d", "text"), "%!d(text)"},
      {format("%v", 1e21), "1e+21"},
      {format("%v", 0.000012), "1.2e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, PrintAndPrintln) {
  // Print puts a space only between two operands that are both non-texts.
  EXPECT_EQ(sprint("a", 1, 2, "b", "c"), "a1 2bc");
  // Unlike sprint, this puts a space between texts too, and ends with a newline.
  EXPECT_EQ(sprintln("Create failed:", "disk full"), "Create failed: disk full\n");
  EXPECT_EQ(sprintln("n =", 5, true), "n = 5 true\n");
}

}  // namespace
}  // namespace bf
