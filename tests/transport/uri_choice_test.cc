#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "transport/sender.h"
#include "transport/socket_helpers.h"

namespace bf::transport {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when the code under test sleeps.
struct FakeClock {
  SteadyClock::time_point t{};
  int sleeps = 0;
  UriChoiceClock clock() {
    return {[this] { return t; },
            [this](Duration d) {
              ++sleeps;
              t += d.chrono();
            }};
  }
};

struct LogLines {
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](int, const std::string& text) { lines.push_back(text); };
  }
};

TEST(ChooseAggregatorUri, RetriesTheFirstUriForFourSecondsThenTriesEachOtherOnce) {
  testing::TempDir dir;
  const std::string dead1 = dir.path() + "/dead1.gob", dead2 = dir.path() + "/dead2.gob";
  FakeClock fc;
  LogLines log;
  auto r = ChooseAggregatorUri({dead1, dead2}, log.sink(), fc.clock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No valid aggregator URIs");
  // Attempts at 0, 0.3, ..., 3.9 s are each followed by a 300 ms wait; the one
  // at 4.2 s gives up. The second URI then gets a single attempt.
  EXPECT_EQ(fc.sleeps, 14);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "Ignoring aggregator URI " + dead1 + ": UnixClient.Write: cannot connect");
  EXPECT_EQ(log.lines[1], "Ignoring aggregator URI " + dead2 + ": UnixClient.Write: cannot connect");

  // The UDP default behind a dead Unix socket is taken once the budget is spent.
  FakeClock fc2;
  r = ChooseAggregatorUri({dead1, "127.0.0.1:8034"}, {}, fc2.clock());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "127.0.0.1:8034");
  EXPECT_EQ(fc2.sleeps, 14);

  // A listening Unix socket is taken at once; so is a UDP address, even unresolvable ones are skipped.
  testing::UnixListener live(dir.path() + "/live.gob");
  FakeClock fc3;
  r = ChooseAggregatorUri({dir.path() + "/live.gob", "127.0.0.1:8034"}, {}, fc3.clock());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, dir.path() + "/live.gob");
  EXPECT_EQ(fc3.sleeps, 0);
  FakeClock fc4;
  r = ChooseAggregatorUri({"no-port", "127.0.0.1:9"}, {}, fc4.clock());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "127.0.0.1:9");
}

TEST(ChooseAggregatorUri, RealTimeBudget) {
  testing::TempDir dir;
  const auto start = SteadyClock::now();
  auto r = ChooseAggregatorUri({dir.path() + "/dead.gob", "127.0.0.1:8034"}, {});
  const auto took = SteadyClock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "127.0.0.1:8034");
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 6s);
}

TEST(SendToAggregatorEntry, NoUsableUriIsFatal) {
  StatsQueue stats(1);
  std::vector<std::string> checkins;
  LogLines log;
  CheckinFn checkin = [&](const std::string& n, const std::string& s) { checkins.push_back(n + "=" + s); };
  FakeClock fc;
  EXPECT_THROW(SendToAggregator({"bad"}, true, "bf-pgsql-query", stats, nullptr, checkin, log.sink(), fc.clock()),
               bf::Panic);
  EXPECT_EQ(log.lines.back(), "No valid aggregator URIs");
  EXPECT_EQ(checkins,
            (std::vector<std::string>{"aggregator.SendToAggregator=Started", "aggregator.SendToAggregator=Exited"}));
}

}  // namespace
}  // namespace bf::transport
