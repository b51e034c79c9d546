// The API traffic metrics: names, types and the increases between samples.

#include <gtest/gtest.h>

#include <thread>

#include "api/traffic.h"

namespace bf::api {
namespace {

using transport::MetricType;

TEST(ApiTraffic, SamplePointsAndIncreases) {
  ApiTrafficReport report("bf-pgsql-query");
  Stats s{3, 150, {{"hosts", 100}, {"events", 50}}};
  auto first = report.make(s, 9, Time::fromUnix(1000));
  EXPECT_EQ(first.Host, 9u);
  EXPECT_EQ(first.Timestamp, transport::Ts(1000));
  struct Want {
    const char* name;
    double value;
    MetricType type;
  } want[] = {
      {"agents.bf_pgsql_query.api.total.req_count", 3, MetricType::Total},
      {"agents.bf_pgsql_query.api.total.bytes_sent", 150, MetricType::Total},
      {"agents.bf_pgsql_query.api.hosts.bytes_sent", 100, MetricType::Total},
      {"agents.bf_pgsql_query.api.events.bytes_sent", 50, MetricType::Total},
      {"agents.all.api.total.bytes_sent", 150, MetricType::Count},
      {"agents.all.api.total.req_count", 3, MetricType::Count},
  };
  EXPECT_EQ(first.GetNumMetrics(), 6u);
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    const auto* p = first.Find(w.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Value, w.value);
    EXPECT_EQ(p->Type, w.type);
  }
  // No growth: no increase points. Growth of requests only: only that one.
  auto same = report.make(s, 9, Time::fromUnix(1001));
  EXPECT_FALSE(same.Has("agents.all.api.total.bytes_sent"));
  EXPECT_FALSE(same.Has("agents.all.api.total.req_count"));
  s.requestCount = 5;
  auto more = report.make(s, 9, Time::fromUnix(1002));
  EXPECT_EQ(more.Find("agents.all.api.total.req_count")->Value, 2);
  EXPECT_FALSE(more.Has("agents.all.api.total.bytes_sent"));
}

TEST(ApiTraffic, TaskSendsOneSamplePerTickAndMarksItsState) {
  ResetClientsForTest();
  checkin::ResetForTest();
  Channel<transport::Sample> stats(10);
  Channel<Time> ticks(1);
  auto state = checkin::Start("GetApiTraffic");
  std::thread task([&] { GetApiTraffic(stats, 4, "bf-pgsql-query", ticks, state); });
  ASSERT_TRUE(ticks.send(Time::fromUnix(50)));
  auto s = stats.recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, transport::Ts(50));
  EXPECT_EQ(s->Find("agents.bf_pgsql_query.api.total.req_count")->Value, 0);
  ticks.close();
  task.join();
  EXPECT_EQ(checkin::Get("GetApiTraffic"), checkin::kOk);
}

}  // namespace
}  // namespace bf::api
