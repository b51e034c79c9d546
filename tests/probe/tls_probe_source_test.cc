// The probes' loss warning: at most once a minute, with what was lost since the last line.

#include "probe/tls_probe_source.h"

#include <gtest/gtest.h>

namespace bf::probe {
namespace {

TEST(LossLine, AtMostOnceAMinuteWithTheLossesSinceTheLastLine) {
  LossLine l;
  const Time t0 = Time::fromUnixNanos(1'700'000'000'000'000'000);
  EXPECT_FALSE(l.due(0, 0, 0, "", t0)) << "nothing lost";
  const auto first = l.due(5, 7, 5, "127.0.0.1:40000", t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "tls-probe: the ring buffer was full: 5 records lost (7 in all; the most on one connection: 5, client "
            "127.0.0.1:40000); the lost bytes are skipped, or the connection is read again from the server's next "
            "ReadyForQuery");
  EXPECT_FALSE(l.due(9, 9, 9, "", t0 + 59 * kSecond)) << "within the minute";
  const auto later = l.due(12, 12, 12, "", t0 + 60 * kSecond);
  ASSERT_TRUE(later) << "a minute after the last line";
  EXPECT_NE(later->find(": 7 records lost (12 in all; the most on one connection: 12, client -)"), std::string::npos)
      << *later;
  EXPECT_FALSE(l.due(12, 12, 12, "", t0 + 10 * kMinute)) << "nothing new";
  EXPECT_FALSE(l.due(13, 13, 13, "", t0 + 60 * kSecond + kMinute - kSecond)) << "the minute runs from the last line";
  EXPECT_TRUE(l.due(13, 13, 13, "", t0 + 2 * kMinute));
}

}  // namespace
}  // namespace bf::probe
