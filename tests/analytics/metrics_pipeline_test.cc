#include <thread>

#include <gtest/gtest.h>

#include "analytics/metricstask.h"
#include "analytics/polytick.h"
#include "common/panic.h"
#include "log/log.h"
#include "test_event.h"
#include "transport/socket_helpers.h"

namespace bf::analytics {
namespace {

using testing::TestEvent;
using transport::Sample;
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
  transport::LogSink sink() {
    return [this](int, const std::string& text) { lines.push_back(text); };
  }
};

TEST(ChooseAggregatorUri, RetriesTheFirstUriForFourSecondsThenTriesEachOtherOnce) {
  transport::testing::TempDir dir;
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
  transport::testing::UnixListener live(dir.path() + "/live.gob");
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
  transport::testing::TempDir dir;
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

// The whole metrics path: events -> metrics task -> stats -> sender -> a real
// UDP aggregator, shut down in the runner's order. Every execution must arrive.
TEST(MetricsPipeline, ShutdownDeliversEveryPendingSample) {
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    transport::testing::UdpListener aggregator;
    auto ticker = newTickerWithoutTaskForTest();
    query::QueryEventQueue events(1024);
    StatsQueue stats(kStatsQueueCapacity);
    DoneQueue quitSendAgg(0);
    auto sub = ticker->Subscribe("SampleMetrics");
    std::thread metrics([&] { RunMetricsTask(events, stats, sub, {.hostId = 42}, {}); });
    std::thread sender(
        [&] { SendToAggregator({aggregator.address()}, binary, "bf-pgsql-query", stats, &quitSendAgg, {}, {}); });
    int executions = 0;
    for (int second = 0; second < 3; ++second) {
      for (int i = 0; i < 40 + second; ++i, ++executions) {
        auto e = std::make_shared<TestEvent>();
        e->queryId = 1 + i % 3;
        ASSERT_TRUE(events.send(e));
      }
      // Wait until the task has taken the events, then tick.
      while (events.size() > 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
      if (second < 2) {
        ticker->tickForTest(bf::Time::now() - kSecond * (5 - second));
        while (sub->C().size() > 0) std::this_thread::sleep_for(1ms);  // the task took the tick
      }
    }
    // Runner order: close the events queue, stop the ticker and wait for its
    // subscribers, close stats last and wait for the sender.
    events.close();
    metrics.join();
    ticker->Stop();
    ASSERT_FALSE(ticker->IsSubscribed("SampleMetrics"));
    stats.close();
    ASSERT_TRUE(quitSendAgg.recv().has_value());
    sender.join();

    double tput = 0;
    int samples = 0;
    for (const auto& d : aggregator.receive()) {
      if (d.bytes.empty()) continue;  // the probe written while choosing the URI
      auto obs = binary ? transport::decodeObservationsBinbuf(d.bytes)
                        : transport::decodeObservationLines(std::string(d.bytes.begin(), d.bytes.end()));
      ASSERT_TRUE(obs.ok()) << obs.error().text();
      for (const auto& o : *obs) {
        if (o.Name.rfind("host.queries.q.", 0) == 0 && o.Name.size() > 5 &&
            o.Name.compare(o.Name.size() - 5, 5, ".tput") == 0 && o.Name.find(".errors") == std::string::npos) {
          tput += o.Value;
        }
        if (o.Name == "agents.bf_pgsql_query.metrics_sent.count") ++samples;
      }
    }
    EXPECT_EQ(tput, executions);
    EXPECT_EQ(samples, 3);  // two ticks and the final report
  }
}

TEST(MetricsPipeline, StatsDrainAndPeriodicTimer) {
  StatsQueue stats(4);
  std::thread drain([&] { RunStatsDrain(stats); });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(stats.send(Sample(1, transport::Ts(1))));
  stats.close();
  drain.join();

  PeriodicTimer timer(20 * kMillisecond);
  bf::Time last;
  for (int i = 0; i < 3; ++i) {
    auto t = timer.C().recv();
    ASSERT_TRUE(t);
    EXPECT_GT(*t, last);
    last = *t;
  }
  timer.Stop();
  while (timer.C().tryRecv()) {
  }
  EXPECT_FALSE(timer.C().recv().has_value());
}

}  // namespace
}  // namespace bf::analytics
