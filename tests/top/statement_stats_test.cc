// The per-statement aggregate: what counts as a call, exact and streamed
// quantiles, ranking, errors with examples, latency bands and the timeline.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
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

// Past the exact set, p50 and p99 stay within 1% of the exact nearest-rank
// values, whatever the shape of the durations, also when rows of several
// users are folded together.
TEST(QueryAggregate, QuantilesWithinOnePercentPastTheExactSet) {
  std::mt19937 rng(11);
  std::lognormal_distribution<double> lognormal(std::log(400e3), 0.8);
  std::uniform_int_distribution<std::int64_t> uniform(20'000, 5'000'000);
  std::exponential_distribution<double> tail(1.0 / 2e6);
  const struct {
    const char* name;
    std::function<std::int64_t()> draw;
    std::size_t n;
  } cases[] = {
      {"lognormal", [&] { return static_cast<std::int64_t>(lognormal(rng)); }, 200'000},
      {"uniform", [&] { return uniform(rng); }, 20'000},
      // Most calls fast, 2% a hundred times slower: p99 sits in the slow mode.
      {"bimodal", [&] { return rng() % 50 == 0 ? 30'000'000 + uniform(rng) : 300'000 + uniform(rng) / 100; }, 50'000},
      {"exponential", [&] { return 1000 + static_cast<std::int64_t>(tail(rng)); }, 700},
      {"just exact", [&] { return uniform(rng); }, DurationQuantiles::kExact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryAggregate agg;
    std::map<std::string, std::vector<std::int64_t>> byUser;  // "" for all
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::int64_t ns = c.draw();
      auto e = event(1, bf::Duration(std::chrono::nanoseconds(ns)));
      e.user = i % 3 == 0 ? "app" : "postgres";
      byUser[e.user].push_back(ns);
      byUser[""].push_back(ns);
      agg.add(e);
    }
    for (auto& [user, durations] : byUser) {
      SCOPED_TRACE(user);
      std::sort(durations.begin(), durations.end());
      auto r = user.empty() ? agg.row("query", 1) : agg.row("query", 1, user, "db");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->calls, durations.size());
      for (const double q : {0.5, 0.99}) {
        const double exact = static_cast<double>(nearestRank(durations, q)) / 1000.0;
        const double got = q == 0.5 ? r->p50Us : r->p99Us;
        if (durations.size() <= DurationQuantiles::kExact)
          EXPECT_EQ(got, exact) << q;
        else
          EXPECT_NEAR(got, exact, exact * 0.01) << q;
      }
      EXPECT_DOUBLE_EQ(r->maxUs, static_cast<double>(durations.back()) / 1000.0);
    }
  }
}

// Rows are keyed like pg_stat_statements: one statement run by two users is
// two rows; folded, one row with the sum of both.
TEST(QueryAggregate, OneRowPerUserAndDatabaseUnlessFolded) {
  QueryAggregate agg;
  for (const char* user : {"postgres", "postgres", "app_user"}) {
    auto e = event(42, 2 * kMillisecond);
    e.digest = "select ?";
    e.user = user;
    e.database = "shop";
    agg.add(e);
  }
  auto rows = agg.top(SortKey::Total, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user, "postgres");
  EXPECT_EQ(rows[0].calls, 2u);
  EXPECT_EQ(rows[1].user, "app_user");
  EXPECT_EQ(rows[1].calls, 1u);
  auto folded = agg.top(SortKey::Total, 0, true);
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].calls, 3u);
  EXPECT_EQ(folded[0].users, 2u);
  EXPECT_EQ(folded[0].user, "");
  EXPECT_EQ(folded[0].database, "shop");
  EXPECT_DOUBLE_EQ(folded[0].totalUs, 6000);
  EXPECT_EQ(agg.users().at("postgres").calls, 2u);
  EXPECT_EQ(agg.users().at("app_user").totalNs, 2'000'000);
}

// With more distinct statements than it keeps, the aggregate keeps the
// heaviest with exact figures and sums the rest: totals stay exact and the
// statements kept never pass the bound. (A statement is sure to stay when
// its share of all time is above 1/keep: here the lightest heavy one has
// 20 ms of 3.1 s, above 1/200.)
TEST(QueryAggregate, KeepsTheHeaviestExactlyAndFoldsTheRest) {
  constexpr std::size_t kKeep = 200;
  QueryAggregate agg(kKeep);
  // 10 heavy statements, the k-th called k*20 times at 1 ms, spread among
  // 19,800 one-off statements of 100 us.
  std::vector<std::uint64_t> heavyCalls(10);
  std::uint64_t calls = 0;
  std::int64_t totalNs = 0;
  std::uint64_t next = 1000;
  for (int round = 0; round < 600; ++round) {
    for (std::size_t h = 0; h < heavyCalls.size(); ++h) {
      if (round >= static_cast<int>((h + 1) * 20)) continue;
      add(agg, event(h + 1, kMillisecond));
      ++heavyCalls[h];
      ++calls;
      totalNs += 1'000'000;
    }
    for (int k = 0; k < 33; ++k) {
      add(agg, event(next++, 100 * kMicrosecond));
      ++calls;
      totalNs += 100'000;
    }
  }
  EXPECT_LE(agg.statements(), kKeep);
  EXPECT_GT(agg.foldedStatements(), 19'000u);
  EXPECT_FALSE(agg.top(SortKey::Total, 0).empty());
  auto rows = agg.top(SortKey::Total, 10);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].queryId, 10 - i);  // the most called first
    EXPECT_EQ(rows[i].calls, heavyCalls[rows[i].queryId - 1]);
    EXPECT_TRUE(rows[i].complete);
    EXPECT_DOUBLE_EQ(rows[i].p50Us, 1000);
  }
  std::uint64_t keptCalls = 0;
  double keptUs = 0;
  for (const auto& r : agg.top(SortKey::Total, 0)) {
    keptCalls += r.calls;
    keptUs += r.totalUs;
  }
  auto other = agg.other();
  ASSERT_TRUE(other);
  EXPECT_EQ(keptCalls + other->calls, calls);
  EXPECT_DOUBLE_EQ(keptUs + other->totalUs, static_cast<double>(totalNs) / 1000);
  EXPECT_EQ(agg.calls(), calls);
  // A statement that comes back after it was folded away is marked.
  add(agg, event(1000, 100 * kMicrosecond));
  auto back = agg.row("query", 1000);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->complete);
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
  EXPECT_EQ(r->errorCodes[1].code, "25P02");
  EXPECT_EQ(r->errorCodes[1].count, 2u);
}

// The decoder files every statement the server could not parse under one
// digest; the aggregate tells them apart by their text.
TEST(QueryAggregate, SyntaxErrorsAreRowsOfTheirOwn) {
  QueryAggregate agg;
  for (const char* text : {"selec 1", "selec 1", "updat t set x = 1"}) {
    auto e = event(77, kMillisecond);
    e.digest = "malformed query";
    e.text = text;
    e.error = "42601";
    agg.add(e);
  }
  auto rows = agg.top(SortKey::Errors, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].digest, "malformed query: selec 1");
  EXPECT_EQ(rows[0].errors, 2u);
  EXPECT_EQ(rows[1].digest, "malformed query: updat t set x = 1");
  auto codes = agg.errorCodes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].examples.size(), 2u);
}

TEST(QueryAggregate, LatencyBandsAtTheirBounds) {
  QueryAggregate agg;
  // A band counts up to and including its upper bound; 1us and less is not counted.
  for (auto d : {1 * kMicrosecond, 100 * kMicrosecond, 101 * kMicrosecond, kSecond, kSecond + kMicrosecond})
    add(agg, event(1, d));
  auto bands = agg.latencyBands();
  ASSERT_EQ(bands.size(), 13u);
  EXPECT_EQ(bands[0], (std::pair<double, std::uint64_t>{100, 1}));
  EXPECT_EQ(bands[1].second, 1u);
  EXPECT_EQ(bands[11], (std::pair<double, std::uint64_t>{1e6, 1}));
  EXPECT_TRUE(std::isinf(bands[12].first));
  EXPECT_EQ(bands[12].second, 1u);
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
