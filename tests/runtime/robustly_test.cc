#include "runtime/robustly.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "common/format.h"
#include "common/panic.h"

namespace bf::runtime {
namespace {

TEST(RobustlyTest, ReturnsPanicCountOnceTheFunctionReturns) {
  int calls = 0;
  std::vector<std::string> logged;
  RunOptions o;
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { logged.push_back(s); };
  // Ten panics in a burst are inside the warm-up: never over the limit.
  const int panics = runtime::Run(
      [&] {
        if (++calls <= 10) bf::panic("boom");
      },
      &o);
  EXPECT_EQ(panics, 10);
  EXPECT_EQ(calls, 11);
  ASSERT_EQ(logged.size(), 10u);
  EXPECT_EQ(logged[0].rfind("[robustly] boom\n", 0), 0u) << logged[0];
  EXPECT_GT(logged[0].size(), std::string("[robustly] boom\n").size()) << "a stack follows";
}

TEST(RobustlyTest, ContainsAnyException) {
  int calls = 0;
  EXPECT_EQ(runtime::Run([&] {
              if (++calls == 1) throw std::out_of_range("index");
              if (calls == 2) throw 42;
            }),
            2);
}

// A clock that moves only by the pauses Run takes, plus what the test adds.
struct PauseClock {
  Time now = Time::fromUnix(1700000000);
  void install(RunOptions& o) {
    o.Now = [this] { return now; };
    o.Sleep = [this](Duration d) { now = now + d; };
  }
};

// A task that panics twice a second for a while and then recovers is never
// given up: its rate stays within the warm-up and then decays.
TEST(RobustlyTest, ModerateRateKeepsRunning) {
  std::string gaveUp;
  SetGiveUpForTest([&](const std::string& t) { gaveUp = t; });
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5 * kSecond;
  o.RetryDelay = 500 * kMillisecond;
  PauseClock clock;
  clock.install(o);
  int calls = 0;
  EXPECT_EQ(runtime::Run(
                [&] {
                  if (++calls <= 6) bf::panic("again");
                },
                &o),
            6);
  EXPECT_TRUE(gaveUp.empty());
  SetGiveUpForTest(nullptr);
}

TEST(RobustlyTest, GivesUpWhenRateStaysHigh) {
  std::string gaveUp;
  SetGiveUpForTest([&](const std::string& t) { gaveUp = t; });
  RunOptions o;
  o.RetryDelay = 50 * kMillisecond;  // 20 panics a second
  PauseClock clock;
  clock.install(o);
  const Time start = clock.now;
  int calls = 0;
  EXPECT_THROW(runtime::Run([&] { ++calls, bf::panic("fast"); }, &o), bf::Panic);
  const Duration took = clock.now - start;
  SetGiveUpForTest(nullptr);
  EXPECT_EQ(gaveUp.rfind(bf::format("giving up after %d errors at ", calls), 0), 0u) << gaveUp;
  // Ten warm-up panics, then over the limit for more than the 1 s time-out.
  EXPECT_GT(calls, 10 + 19);
  EXPECT_GE(took, 1500 * kMillisecond);
}

// The real give-up ends the process with code 2.
TEST(RobustlyDeathTest, GiveUpEndsProcessWithCode2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunOptions o;
        o.RetryDelay = 50 * kMillisecond;
        runtime::Run([] { bf::panic("fast"); }, &o);
      },
      ::testing::ExitedWithCode(2), "panic: giving up after [0-9]+ errors at [0-9.]+/sec since");
}

TEST(RobustlyDeathTest, GoRobustUsesAgentOptions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunOptions o = AgentRunOptions();
        EXPECT_EQ(o.Timeout, 5 * kSecond);
        o.Timeout = 2 * kSecond;
        o.RetryDelay = 20 * kMillisecond;
        SetAgentRunOptions(o);
        auto t = GoRobust([] { bf::panic("task failed"); });
        t.join();
      },
      ::testing::ExitedWithCode(2), "\\[WARN\\].*\\[robustly\\] task failed(.|\n)*giving up after");
}

}  // namespace
}  // namespace bf::runtime
