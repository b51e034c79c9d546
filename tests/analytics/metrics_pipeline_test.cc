#include <thread>

#include <gtest/gtest.h>

#include "analytics/metricstask.h"
#include "analytics/ticker.h"
#include "common/panic.h"
#include "log/log.h"
#include "support/query_event_double.h"
#include "transport/socket_helpers.h"

namespace bf::analytics {
namespace {

using testing::TestEvent;
using transport::Sample;
using namespace std::chrono_literals;

// The whole metrics path: events -> metrics task -> stats -> sender -> a real
// UDP aggregator, shut down in the runner's order. Every execution must arrive.
TEST(MetricsPipeline, ShutdownDeliversEveryPendingSample) {
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    transport::testing::UdpListener aggregator;
    auto ticker = newTickerWithoutTaskForTest();
    query::EventSpanQueue events(1024);
    transport::StatsQueue stats(transport::kStatsQueueCapacity);
    transport::DoneQueue quitSendAgg(0);
    auto sub = ticker->Subscribe("SampleMetrics");
    std::thread metrics([&] { RunMetricsTask(events, stats, sub, {.hostId = 42}, {}); });
    std::thread sender(
        [&] { transport::SendToAggregator({aggregator.address()}, binary, "bf-pgsql-query", stats, &quitSendAgg, {}, {}); });
    int executions = 0;
    for (int second = 0; second < 3; ++second) {
      for (int i = 0; i < 40 + second; ++i, ++executions) {
        auto e = std::make_shared<TestEvent>();
        e->queryId = 1 + i % 3;
        ASSERT_TRUE(events.send(query::EventSpan::Of(e)));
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
  transport::StatsQueue stats(4);
  std::thread drain([&] { transport::RunStatsDrain(stats); });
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
