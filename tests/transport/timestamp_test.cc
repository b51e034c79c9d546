#include "transport/timestamp.h"

#include <gtest/gtest.h>

namespace bf::transport {
namespace {

TEST(Ts, NowAndConversions) {
  const auto before = static_cast<std::uint32_t>(bf::Time::now().unix());
  const Ts now = Ts::Now();
  EXPECT_GE(now.seconds(), before);
  EXPECT_LE(now.seconds(), before + 1);
  EXPECT_EQ(Ts(1700000000).Time().unix(), 1700000000);
  EXPECT_EQ(Ts::From(bf::Time::fromUnix(1700000000, 999999999)).seconds(), 1700000000u);
}

TEST(Ts, RandomlyWithinIsAFixedSecondOfThePeriod) {
  // Reference values: start + (first 4 bytes of MD5(be32(start + seed))) mod period.
  EXPECT_EQ(Ts(1700000000).RandomlyWithinNext(3600).seconds(), 1700002487u);
  EXPECT_EQ(Ts(1700000000).RandomlyWithinNext(60, {7}).seconds(), 1700000052u);
  // Every second of one period gives the same answer, inside that period.
  const std::uint32_t start = 1700000000 - 1700000000 % 3600;
  const Ts first = Ts(start).RandomlyWithin(3600);
  for (std::uint32_t s = start; s < start + 3600; s += 97) EXPECT_EQ(Ts(s).RandomlyWithin(3600), first);
  EXPECT_GE(first.seconds(), start);
  EXPECT_LT(first.seconds(), start + 3600);
  EXPECT_EQ(Ts(start).RandomlyWithin(3600), Ts(start).RandomlyWithinNext(3600));
}

}  // namespace
}  // namespace bf::transport
