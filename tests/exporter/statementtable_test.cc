#include "exporter/statementtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>

#include "support/query_event_double.h"

namespace bf::exporter {
namespace {

using analytics::testing::TestEvent;

StatementCounters sum(const StatementSnapshot& s) {
  StatementCounters total = s.other;
  for (const auto& x : s.series) total.add(x.counters);
  return total;
}

TEST(LatencyBandTest, BoundsBelongToTheLowerBand) {
  const struct {
    std::int64_t ns;
    std::size_t band;
  } cases[] = {
      {1000, 0},           // unknown duration: still an observation, in the first band
      {100000, 0},         // exactly 100us
      {100001, 1},         // just above
      {1000000, 2},        // 1ms
      {640000001, 11},     // above 0.64s
      {1000000000, 11},    // exactly 1s
      {1000000001, 12},    // above 1s: +Inf only
      {3600000000000, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(LatencyBand(c.ns), c.band);
  }
}

TEST(StatementTableTest, CountsExecutionsOnly) {
  StatementTable t(10);
  TestEvent q;
  q.database = "shop";
  q.user = "app";
  q.affectedRows = 3;
  q.warnings = 1;
  t.add(q);

  TestEvent prepare = q;
  prepare.action = "prepare";
  t.add(prepare);
  TestEvent close = q;
  close.action = "close";
  t.add(close);

  // A cursor continuation adds its rows but is not another execution.
  TestEvent fetch = q;
  fetch.action = "execute";
  fetch.cursorOp = true;
  fetch.affectedRows = 10;
  fetch.warnings = 0;
  t.add(fetch);

  // Two codes on one failed execution: one error, two SQLSTATE counts.
  TestEvent failed = q;
  failed.affectedRows = 0;
  failed.warnings = 0;
  failed.error = "40001_40P01";
  failed.duration = 2 * kSecond;
  t.add(failed);
  TestEvent garbage = failed;
  garbage.error = "not-a-code";
  t.add(garbage);

  StatementSnapshot s;
  t.snapshot(s);
  ASSERT_EQ(s.series.size(), 1u);
  const auto& c = s.series[0].counters;
  EXPECT_EQ(s.series[0].db, "shop");
  EXPECT_EQ(s.series[0].user, "app");
  EXPECT_EQ(s.series[0].verb, "select");
  EXPECT_EQ(c.calls, 3u);
  EXPECT_EQ(c.durationNs, (150 * kMicrosecond + 4 * kSecond).nanoseconds());
  EXPECT_EQ(c.rows, 13u);
  EXPECT_EQ(c.warnings, 1u);
  EXPECT_EQ(c.errors, 2u);
  EXPECT_EQ(c.bands[1], 1u);
  EXPECT_EQ(c.bands[12], 2u);
  EXPECT_EQ(s.events, 6u);
  EXPECT_EQ(s.sqlstates, (std::map<std::string, std::uint64_t, std::less<>>{{"40001", 1}, {"40P01", 1}, {"other", 1}}));
}

TEST(StatementTableTest, SeriesAreKeyedByDatabaseUserAndVerbToo) {
  StatementTable t(10);
  TestEvent e;
  for (const char* db : {"a", "b", "a"}) {
    e.database = db;
    t.add(e);
  }
  StatementSnapshot s;
  t.snapshot(s);
  SortSeries(s);
  ASSERT_EQ(s.series.size(), 2u);
  EXPECT_EQ(s.series[0].db, "a");
  EXPECT_EQ(s.series[0].counters.calls, 2u);
  EXPECT_EQ(s.series[1].counters.calls, 1u);
}

// 5,000 distinct statements through a table of 500: never more than 500
// series, every total exact, and the statements that hold a large share of
// the time all keep their own series, whatever the order of arrival.
TEST(StatementTableTest, BoundKeepsHeavyHittersAndExactSums) {
  constexpr std::size_t kMax = 500;
  StatementTable t(kMax);
  std::mt19937_64 rng(42);
  StatementCounters want;
  std::map<std::uint64_t, std::int64_t> truth;
  std::vector<std::uint64_t> order;
  // 20 heavy statements, 100 calls of 50ms each; 4,980 light ones with a
  // handful of calls of 100us to 2ms.
  for (std::uint64_t id = 1; id <= 5000; ++id) {
    const int calls = id <= 20 ? 100 : 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < calls; ++i) order.push_back(id);
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (std::uint64_t id : order) {
    StatementCounters d;
    d.calls = 1;
    d.durationNs = id <= 20 ? 50000000 : 100000 + static_cast<std::int64_t>(rng() % 1900000);
    d.rows = id % 7;
    d.errors = id % 11 == 0 ? 1 : 0;
    d.bands[LatencyBand(d.durationNs)] = 1;
    want.add(d);
    truth[id] += d.durationNs;
    t.add(id, "db", "u", "select", "select ?", d);
  }
  StatementSnapshot s;
  t.snapshot(s);
  EXPECT_LE(s.series.size(), kMax);
  EXPECT_EQ(t.size(), kMax);
  EXPECT_GT(s.evictions, 0u);
  EXPECT_EQ(sum(s), want);
  std::set<std::uint64_t> kept;
  for (const auto& x : s.series) kept.insert(x.queryId);
  for (std::uint64_t id = 1; id <= 20; ++id) EXPECT_TRUE(kept.count(id)) << id;
  // A kept series' counters are a suffix of its statement's history: never more.
  for (const auto& x : s.series) EXPECT_LE(x.counters.durationNs, truth[x.queryId]) << x.queryId;
}

TEST(StatementTableTest, ZeroCapacitySumsEverythingUnderOther) {
  StatementTable t(0);
  TestEvent e;
  t.add(e);
  StatementSnapshot s;
  t.snapshot(s);
  EXPECT_TRUE(s.series.empty());
  EXPECT_EQ(s.other.calls, 1u);
}

TEST(StatementTableTest, LongDigestIsCutAtACharacterBoundary) {
  StatementTable t(1);
  TestEvent e;
  e.digest = std::string(kDigestLabelMax - 1, 'x') + "\xC3\xA9" + "tail";  // é straddles the cut
  t.add(e);
  StatementSnapshot s;
  t.snapshot(s);
  EXPECT_EQ(s.series.at(0).digest, std::string(kDigestLabelMax - 1, 'x'));
}

}  // namespace
}  // namespace bf::exporter
