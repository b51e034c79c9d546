#include "exporter/statementtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <cmath>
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
      {1000000001, 12},    // above 1s: 2.5s
      {1200000000, 12},    // 1.2s and 40s no longer look alike
      {40000000000, 16},
      {60000000000, 16},   // exactly a minute
      {60000000001, 17},   // above: +Inf only
      {3600000000000, 17},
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
  EXPECT_EQ(c.bands[12], 2u);  // 2 s: the 2.5 s band
  EXPECT_EQ(s.events, 6u);
  EXPECT_EQ(s.sqlstates, (SqlstateCounts{{{"40001", "shop", "app"}, 1}, {{"40P01", "shop", "app"}, 1},
                                         {{"other", "shop", "app"}, 1}}));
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

// 20 statements whose cost shifts over a minute through a table of 3 with a
// 10 s minimum series age, scraped every second on an injected clock: no
// series' counter ever goes down from one scrape to the next, "other" only
// grows, evictions stay within what the minimum age allows, and totals stay
// exact. The bare space-saving choice the table replaced evicted on nearly
// every event here.
TEST(StatementTableTest, ShiftingCostsDoNotFlapThroughASmallTopSet) {
  constexpr std::size_t kSlots = 3;
  constexpr std::int64_t kMinAge = 10 * kSecond.nanoseconds();
  constexpr int kSeconds = 60;
  std::int64_t now = 0;
  StatementTable t(kSlots, Duration(kMinAge), [&] { return now; });
  std::mt19937_64 rng(7);
  StatementCounters want;
  std::map<std::uint64_t, StatementCounters> previous;  // query id -> counters at the last scrape
  StatementCounters previousOther;
  std::uint64_t previousEvictions = 0;
  for (int second = 0; second < kSeconds; ++second) {
    for (int step = 0; step < 100; ++step) {
      now = second * kSecond.nanoseconds() + step * 10 * kMillisecond.nanoseconds();
      for (std::uint64_t id = 1; id <= 20; ++id) {
        // Each statement's cost swings between 0.1 and 10 ms with its own
        // phase, so the heaviest ones keep changing.
        const double phase = static_cast<double>(second) / 6.0 + static_cast<double>(id);
        const double ms = 0.1 + 9.9 * (0.5 + 0.5 * std::sin(phase)) * (0.5 + static_cast<double>(rng() % 100) / 100.0);
        StatementCounters d;
        d.calls = 1;
        d.durationNs = static_cast<std::int64_t>(ms * 1e6);
        d.bands[LatencyBand(d.durationNs)] = 1;
        want.add(d);
        t.add(id, "db", "u", "select", "select ?", d);
      }
    }
    StatementSnapshot s;
    t.snapshot(s);
    ASSERT_EQ(s.series.size(), kSlots);
    std::map<std::uint64_t, StatementCounters> current;
    for (const auto& x : s.series) {
      current[x.queryId] = x.counters;
      auto was = previous.find(x.queryId);
      if (was == previous.end()) continue;
      SCOPED_TRACE(::testing::Message() << "second " << second << ", statement " << x.queryId);
      EXPECT_GE(x.counters.calls, was->second.calls);
      EXPECT_GE(x.counters.durationNs, was->second.durationNs);
      for (std::size_t b = 0; b < kLatencyBands; ++b) EXPECT_GE(x.counters.bands[b], was->second.bands[b]);
    }
    EXPECT_GE(s.other.calls, previousOther.calls);
    EXPECT_GE(s.other.durationNs, previousOther.durationNs);
    EXPECT_GE(s.evictions, previousEvictions);
    EXPECT_EQ(sum(s), want);
    previous = std::move(current);
    previousOther = s.other;
    previousEvictions = s.evictions;
  }
  // Each place changes hands at most once per minimum age, bar a clearly
  // heavier newcomer: a handful, where the flapping set made thousands.
  EXPECT_LE(previousEvictions, kSlots * (kSeconds * kSecond.nanoseconds() / kMinAge + 1));
  EXPECT_GT(t.candidates(), 0u);
}

// A statement that arrives once the table is full and outweighs a series
// takes its place, at once over a series of age and only when clearly heavier
// over a young one; the series that leaves is summed under "other".
TEST(StatementTableTest, HeavierStatementTakesThePlaceOfALightOne) {
  std::int64_t now = 0;
  StatementTable t(2, Duration(10 * kSecond.nanoseconds()), [&] { return now; });
  const auto exec = [&](std::uint64_t id, std::int64_t ms) {
    StatementCounters d;
    d.calls = 1;
    d.durationNs = ms * kMillisecond.nanoseconds();
    d.bands[LatencyBand(d.durationNs)] = 1;
    t.add(id, "db", "u", "select", "q", d);
  };
  const auto ids = [&] {
    StatementSnapshot s;
    t.snapshot(s);
    SortSeries(s);
    std::vector<std::uint64_t> out;
    for (const auto& x : s.series) out.push_back(x.queryId);
    return out;
  };
  exec(1, 100);
  exec(2, 10);
  exec(3, 15);  // more than 2's 10 ms but not twice: 2 is young and stays
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  exec(3, 10);  // 25 ms, more than twice 2's: it needs the place
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 3}));
  now = 11 * kSecond.nanoseconds();  // 1 and 3 are of age now
  exec(2, 16);  // 2: 10 + 16 = 26 ms, more than 3's 25: takes the place of age
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  StatementSnapshot s;
  t.snapshot(s);
  EXPECT_EQ(s.evictions, 2u);
  // 3's 15 ms from outside, then the series that left: 2's first 10 ms and
  // 3's 10 ms. The execution that wins a place counts in the new series.
  EXPECT_EQ(s.other.durationNs, (15 + 10 + 10) * kMillisecond.nanoseconds());
  EXPECT_EQ(s.series[1].counters.durationNs, 16 * kMillisecond.nanoseconds());
}

}  // namespace
}  // namespace bf::exporter
