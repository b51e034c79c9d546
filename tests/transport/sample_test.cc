#include "transport/sample.h"

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/channel.h"

namespace bf::transport {
namespace {

struct Point {
  std::string name;
  double value;
  MetricType type;
};

// A sample's points as (key, name, value, type), in its order.
using Flat = std::vector<std::tuple<std::string, std::string, double, char>>;
Flat flatten(const Sample& s) {
  Flat out;
  for (const auto& [key, sp] : s.Points()) out.emplace_back(key, sp.Name, sp.Value, static_cast<char>(sp.Type));
  return out;
}

void addAll(Sample& s, const std::vector<Point>& points) {
  for (const auto& p : points) s.Add(p.name, p.value, p.type);
}

TEST(Sample, PointsAreKeyedByName) {
  Sample s(42, Ts(1700000000));
  s.Add("a", 1, MetricType::Count);
  s.Add("b", 2, MetricType::Gauge);
  s.Add("a", 3, MetricType::Total);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("a"));
  EXPECT_FALSE(s.Has("c"));
  EXPECT_EQ(s.Find("a")->Value, 3);
  EXPECT_EQ(s.Find("a")->Type, MetricType::Total);
  const auto obsList = s.GetObservations();
  ASSERT_EQ(obsList.size(), 2u);
  for (const auto& o : obsList) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp.seconds(), 1700000000u);
    EXPECT_EQ(o.Rate, 0);
  }
  EXPECT_EQ(obsList[0].toJson(), R"({"host":42,"name":"a","ts":1700000000,"value":3.0})");
}

// Seconds of a producer: a big one, then fewer, shorter, longer and different
// names, names added out of order and names added twice. A sample built on a
// recycled storage must hold exactly the points of a fresh one.
TEST(SampleRecycler, RecycledSamplesHoldOnlyTheirOwnPoints) {
  const std::vector<std::vector<Point>> seconds = {
      {{"host.queries.q.0000000000000001.tput", 1, MetricType::Count},
       {"host.queries.q.0000000000000002.tput", 2, MetricType::Count},
       {"host.queries.q.0000000000000003.time_us", 3, MetricType::Count},
       {"host.totals.queries.tput", 6, MetricType::Count},
       {"agents.bf_pgsql_query.queries.tput", 6, MetricType::Total}},
      {{"host.queries.q.0000000000000002.tput", 5, MetricType::Count}},
      {{"z", 1, MetricType::Gauge},
       {"a", 2, MetricType::Gauge},
       {"m", 3, MetricType::Gauge},
       {"a", 4, MetricType::Total}},
      {},
      {{"host.queries.q.0000000000000002.errors.a_very_long_error_code_that_outgrows_every_earlier_name.tput", 7,
        MetricType::Count},
       {"host.queries.q.0000000000000002.errors.tput", 7, MetricType::Count}},
      {{"host.queries.q.0000000000000001.tput", 9, MetricType::Count},
       {"host.queries.q.0000000000000002.tput", 8, MetricType::Count},
       {"host.queries.q.0000000000000003.time_us", 7, MetricType::Count},
       {"host.totals.queries.tput", 6, MetricType::Count},
       {"agents.bf_pgsql_query.queries.tput", 5, MetricType::Total},
       {"agents.bf_pgsql_query.queries.tput", 4, MetricType::Total}},
  };
  auto recycler = SampleRecycler::New();
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE("second " + std::to_string(i));
    Sample fresh(7, Ts(static_cast<std::uint32_t>(1700000000 + i)));
    addAll(fresh, seconds[i]);
    Sample recycled = recycler->take(7, Ts(static_cast<std::uint32_t>(1700000000 + i)));
    addAll(recycled, seconds[i]);
    EXPECT_EQ(flatten(recycled), flatten(fresh));
    EXPECT_EQ(recycled.GetNumMetrics(), fresh.GetNumMetrics());
    for (const auto& p : seconds[i]) EXPECT_TRUE(recycled.Has(p.name)) << p.name;
  }
  EXPECT_EQ(recycler->held(), 1u);  // each second's storage came back and was reused
}

TEST(SampleRecycler, HoldsAtMostItsBound) {
  auto recycler = SampleRecycler::New(2);
  {
    std::vector<Sample> live;
    for (int i = 0; i < 3; ++i) {
      live.push_back(recycler->take(1, Ts(1)));
      live.back().Add("p" + std::to_string(i), i, MetricType::Count);
    }
    const Sample copy = live[0];  // a copy is not the producer's storage
    Sample moved = std::move(live[1]);
    EXPECT_EQ(flatten(copy), flatten(live[0]));
    EXPECT_EQ(moved.GetNumMetrics(), 1u);
    EXPECT_EQ(recycler->held(), 0u);
  }
  EXPECT_EQ(recycler->held(), 2u);
  // A sample may outlive the producer that made it.
  Sample late = recycler->take(1, Ts(1));
  late.Add("x", 1, MetricType::Count);
  recycler.reset();
}

// A producer whose report shrank for good does not keep its peak's nodes;
// one whose report varies keeps what the bigger seconds need.
TEST(SampleRecycler, ShrunkReportsGiveTheirPeakStorageBack) {
  auto recycler = SampleRecycler::New(1);
  const auto second = [&](int points) {
    Sample s = recycler->take(1, Ts(1));
    for (int k = 0; k < points; ++k)
      s.Add("host.queries.q." + std::to_string(100000 + k) + ".tput", k, MetricType::Count);
  };
  second(5000);
  EXPECT_EQ(recycler->heldNodes(), 5000u);
  second(3000);  // varying: all of the peak is kept
  EXPECT_EQ(recycler->heldNodes(), 5000u);
  second(10);
  EXPECT_EQ(recycler->heldNodes(), 2 * 10 + SampleRecycler::kSpareSlack);
  second(10);
  EXPECT_EQ(recycler->heldNodes(), 2 * 10 + SampleRecycler::kSpareSlack);
  // Growing again after the trim: kept and new nodes together.
  Sample big = recycler->take(1, Ts(2));
  Sample fresh(1, Ts(2));
  for (int k = 0; k < 200; ++k) {
    const std::string name = "p." + std::to_string(1000 - k);
    big.Add(name, k, MetricType::Gauge);
    fresh.Add(name, k, MetricType::Gauge);
  }
  EXPECT_EQ(flatten(big), flatten(fresh));
}

// Samples go to a consumer thread, which checks and drops them; their
// storage comes back to the producer's thread through the recycler.
TEST(SampleRecycler, StorageComesBackFromTheConsumerThread) {
  auto recycler = SampleRecycler::New();
  Channel<Sample> ch(4);
  int bad = 0;
  std::thread consumer([&] {
    while (auto s = ch.recv()) {
      const auto n = static_cast<std::size_t>(s->Timestamp.seconds() % 7);
      if (s->GetNumMetrics() != n) ++bad;
      for (std::size_t k = 0; k < n; ++k) {
        if (!s->Has("point." + std::to_string(k))) ++bad;
      }
    }
  });
  for (std::uint32_t t = 0; t < 500; ++t) {
    Sample s = recycler->take(1, Ts(t));
    for (std::uint32_t k = 0; k < t % 7; ++k) s.Add("point." + std::to_string(k), k, MetricType::Count);
    ASSERT_TRUE(ch.send(std::move(s)));
  }
  ch.close();
  consumer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GE(recycler->held(), 1u);
}

}  // namespace
}  // namespace bf::transport
