/*
 * Checks a return type that holds either a value or an error, and its counterpart without a value.
 */
#include "common/result.h"

#include <memory>

#include <gtest/gtest.h>

namespace bf {
namespace {

// Both the plain value and the errors convert to the result on return; zero gives the special
// end-of-data error.
Result<int> parsePositive(int v) {
  if (v < 0) return Error("negative");
  if (v == 0) return Error::eof();
  return v;
}

TEST(ResultTest, CarriesValueOrError) {
  auto ok = parsePositive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);

  auto bad = parsePositive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "negative");
  EXPECT_FALSE(bad.isEof());

  auto end = parsePositive(0);
  EXPECT_TRUE(end.isEof());
  EXPECT_EQ(end.error().text(), "EOF");
  // A plain error that happens to say EOF is not the end-of-data error.
  EXPECT_FALSE(Error("EOF").isEof());
}

TEST(ResultTest, MoveOnlyValuesAndStatus) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
  // The result must be an rvalue here, since a unique_ptr can only be moved out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);

  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("boom");
  EXPECT_FALSE(f);
  EXPECT_EQ(f.error().text(), "boom");
}

}  // namespace
}  // namespace bf
