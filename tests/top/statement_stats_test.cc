// The per-statement aggregate: what counts as a call, exact and streamed
// quantiles, ranking, errors with examples, latency bands and the timeline.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/query_event_double.h"
#include "top/latency_bins.h"
#include "top/statement_stats.h"

namespace bf::top {
namespace {

using analytics::testing::FakeEvent;

const bf::Time kStart = bf::Time() + 1'765'000'000 * kSecond;

FakeEvent event(std::uint64_t id, bf::Duration d, bf::Time at = kStart) {
  FakeEvent e;
  e.queryId = id;
  e.digest = "select " + std::to_string(id);
  e.text = e.digest;
  e.duration = d;
  e.timestamp = at;
  return e;
}

// Adds a made event (the aggregate takes events by reference: it may render their text).
void add(QueryAggregate& agg, FakeEvent e) {
  agg.add(e);
}

TEST(QueryAggregate, WhatCountsAsACall) {
  QueryAggregate agg;
  auto e = event(1, 2 * kMillisecond);
  e.affectedRows = 3;
  agg.add(e);
  auto cursor = e;  // continuing a portal: its rows count, not a call
  cursor.cursorOp = true;
  agg.add(cursor);
  auto zero = e;  // no measured duration
  zero.duration = bf::Duration();
  agg.add(zero);
  auto hidden = e;
  hidden.blacklisted = true;
  agg.add(hidden);
  auto unknown = e;
  unknown.action = "sync";
  agg.add(unknown);
  auto close = e;  // a close is always a call, of its own statement
  close.action = "close";
  close.duration = bf::Duration();
  agg.add(close);

  EXPECT_EQ(agg.events(), 4u);
  EXPECT_EQ(agg.statements(), 2u);
  auto q = agg.row("query", 1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->calls, 1u);
  EXPECT_EQ(q->rows, 9u);
  EXPECT_DOUBLE_EQ(q->totalUs, 2000);
  auto c = agg.row("close", 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->calls, 1u);
}

TEST(QueryAggregate, ExactQuantilesByNearestRank) {
  QueryAggregate agg;
  // 1..200 us in shuffled order: p50 is the 100th value, p99 the 198th.
  std::vector<int> us(200);
  for (int i = 0; i < 200; ++i) us[i] = i + 1;
  std::shuffle(us.begin(), us.end(), std::mt19937(7));
  for (int v : us) add(agg, event(1, v * kMicrosecond));
  auto r = agg.row("query", 1);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->p50Us, 100);
  EXPECT_DOUBLE_EQ(r->p99Us, 198);
  EXPECT_DOUBLE_EQ(r->maxUs, 200);
  EXPECT_DOUBLE_EQ(r->meanUs, 100.5);
}

TEST(QueryAggregate, ManyCallsFallBackToTheStream) {
  QueryAggregate agg;
  const std::size_t n = QueryAggregate::kMaxExactPerStatement + 1000;
  for (std::size_t i = 0; i < n; ++i) add(agg, event(1, static_cast<std::int64_t>(1 + i % 1000) * kMicrosecond));
  const StatementStats* s = agg.find("query", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->exactKept);
  EXPECT_TRUE(s->exact.empty());
  auto r = agg.row("query", 1);
  EXPECT_EQ(r->calls, n);
  // Uniform over 1..1000us: within the stream's 1% rank error.
  EXPECT_NEAR(r->p50Us, 500, 15);
  EXPECT_NEAR(r->p99Us, 990, 12);
}

TEST(QueryAggregate, RanksByEachColumn) {
  QueryAggregate agg;
  // id 1: many fast calls; id 2: one slow call with rows; id 3: errors.
  for (int i = 0; i < 10; ++i) add(agg, event(1, 1 * kMillisecond));
  auto slow = event(2, 50 * kMillisecond);
  slow.affectedRows = 1000;
  agg.add(slow);
  for (int i = 0; i < 3; ++i) {
    auto bad = event(3, 100 * kMicrosecond);
    bad.error = "42P01";
    agg.add(bad);
  }
  const struct {
    SortKey key;
    std::uint64_t first;
  } cases[] = {{SortKey::Total, 2}, {SortKey::Calls, 1}, {SortKey::Mean, 2},
               {SortKey::P99, 2},   {SortKey::Errors, 3}, {SortKey::Rows, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(sortKeyName(c.key)));
    auto rows = agg.top(c.key, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].queryId, c.first);
    EXPECT_EQ(parseSortKey(sortKeyName(c.key)), c.key);
  }
  EXPECT_EQ(agg.top(SortKey::Total, 0).size(), 3u);
  EXPECT_FALSE(parseSortKey("time"));
}

TEST(QueryAggregate, ErrorsByCodeWithDistinctExamples) {
  QueryAggregate agg;
  for (std::uint64_t id = 1; id <= 5; ++id) {
    auto e = event(id, kMillisecond);
    e.error = id == 1 ? "40001_25P02" : "40001";
    agg.add(e);
    agg.add(e);
  }
  auto codes = agg.errorCodes();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].code, "40001");
  EXPECT_EQ(codes[0].count, 10u);
  ASSERT_EQ(codes[0].examples.size(), QueryAggregate::kMaxErrorExamples);
  EXPECT_EQ(codes[0].examples[1].digest, "select 2");
  EXPECT_EQ(codes[1].code, "25P02");
  EXPECT_EQ(codes[1].count, 2u);
  EXPECT_EQ(agg.errors(), 10u);
  auto r = agg.row("query", 1);
  EXPECT_EQ(r->errors, 2u);
  ASSERT_EQ(r->errorCodes.size(), 2u);
  EXPECT_EQ(r->errorCodes[1], (std::pair<std::string, std::uint64_t>{"25P02", 2}));
}

TEST(QueryAggregate, LatencyBandsAtTheirBounds) {
  QueryAggregate agg;
  // A band counts up to and including its upper bound; 1us and less is not counted.
  for (auto d : {1 * kMicrosecond, 100 * kMicrosecond, 101 * kMicrosecond, kSecond, kSecond + kMicrosecond})
    add(agg, event(1, d));
  auto bands = agg.latencyBands();
  ASSERT_EQ(bands.size(), 13u);
  EXPECT_EQ(bands[0], (std::pair<std::string, std::uint64_t>{"100us", 1}));
  EXPECT_EQ(bands[1].second, 1u);
  EXPECT_EQ(bands[11], (std::pair<std::string, std::uint64_t>{"1000000us", 1}));
  EXPECT_EQ(bands[12], (std::pair<std::string, std::uint64_t>{"inf", 1}));
}

TEST(QueryAggregate, TimelineWidensAndKeepsEveryCall) {
  // 10 calls a second for 100 seconds: more than 300 periods of 100 ms, so
  // the periods double until they fit (400 ms: 250 periods). A run that
  // starts off a multiple of the wider period moves its origin back.
  for (auto offset : {bf::Duration(), 100 * kMillisecond, 300 * kMillisecond}) {
    SCOPED_TRACE(offset.milliseconds());
    QueryAggregate agg;
    const bf::Time start = kStart + offset;
    for (int s = 0; s < 100; ++s)
      for (int k = 0; k < 10; ++k) add(agg, event(1 + k % 2, kMillisecond, start + s * kSecond + k * 100 * kMillisecond));
    EXPECT_EQ(agg.bucketMs(), 400);
    EXPECT_EQ(agg.timelineOriginMs() % agg.bucketMs(), 0);
    EXPECT_LE(agg.timelineOriginMs(), start.unixNanos() / 1000000);
    std::uint64_t total = 0;
    const auto& buckets = agg.timeline().buckets();
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      EXPECT_LT(buckets[k].first, QueryAggregate::kMaxBuckets);
      // Each period holds the calls that started in it: 4 in each whole one.
      if (k > 0 && k + 1 < buckets.size()) {
        EXPECT_EQ(buckets[k].second.calls, 4u) << k;
      }
      total += buckets[k].second.calls;
    }
    EXPECT_EQ(total, 1000u);
    std::uint64_t own = 0;
    for (const auto& [i, b] : agg.find("query", 1)->timeline.buckets()) own += b.calls;
    EXPECT_EQ(own, 500u);
    EXPECT_NEAR(agg.periodSeconds(), 99.901, 1e-6);
    EXPECT_NEAR(agg.row("query", 1)->callsPerSec, 500 / 99.901, 1e-6);
  }
}

TEST(LatencyBins, QuantilesWithinABinAndExactMerge) {
  LatencyBins a, b, all;
  std::mt19937 rng(3);
  std::lognormal_distribution<double> dist(std::log(300e3), 1.0);  // around 300us
  std::vector<std::int64_t> values;
  for (int i = 0; i < 20000; ++i) {
    const auto ns = static_cast<std::int64_t>(dist(rng));
    values.push_back(ns);
    (i % 2 ? a : b).add(ns);
    all.add(ns);
  }
  std::sort(values.begin(), values.end());
  a.merge(b);
  EXPECT_EQ(a.count(), 20000u);
  for (double q : {0.01, 0.5, 0.99, 1.0}) {
    SCOPED_TRACE(q);
    const double exact = static_cast<double>(nearestRank(values, q));
    EXPECT_NEAR(a.quantile(q), exact, exact * 0.012);
    EXPECT_EQ(a.quantile(q), all.quantile(q));
  }
  LatencyBins empty;
  EXPECT_EQ(empty.quantile(0.5), 0);
  EXPECT_EQ(LatencyBins::binOf(0), 0);
  EXPECT_EQ(LatencyBins::binOf(std::int64_t{1} << 62), LatencyBins::kBins - 1);
}

}  // namespace
}  // namespace bf::top
