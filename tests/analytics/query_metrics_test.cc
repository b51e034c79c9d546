#include "analytics/query_metrics.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "analytics/dbstatus.h"
#include "support/log_capture.h"
#include "support/query_event_double.h"

namespace bf::analytics {
namespace {

using testing::TestEvent;
using transport::MetricType;
using transport::Sample;

const bf::Time kStart = bf::Time::fromUnix(1700000000);
// A report is stamped with the second of its tick, so tick(1) yields 1700000001.
bf::Time tick(int n) {
  return kStart + kSecond * n;
}

// A missing point gives -1, so a comparison with 0 also proves that the point was sent.
double val(const Sample& s, const std::string& name) {
  const auto* p = s.Find(name);
  return p ? p->Value : -1;
}

// Points whose names start with `prefix`, without it.
std::map<std::string, double> pointsUnder(const Sample& s, const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points()) {
    if (name.rfind(prefix, 0) == 0) out[name.substr(prefix.size())] = sp.Value;
  }
  return out;
}

// Answers from a State owned by the test. The aggregator holds its detector by unique_ptr and may
// replace it during a tick, so a test could not rely on a pointer to the detector itself. The
// State must outlive the aggregator.
class FakeDetector : public TagRateDetector {
public:
  struct State {
    // While false, a second with ten or more tagged executions loses its tag data.
    bool primed = false;
    // True makes the next second tick react to too many distinct tags.
    bool high = false;
    // Reported as the tags.avg_tput gauge.
    double rate = 3.5;
    // Number of AddTag calls; the names and values passed are ignored.
    int added = 0;
  };
  explicit FakeDetector(State* st) : st_(st) {}
  void AddTag(std::string_view, std::string_view, transport::Ts) override { ++st_->added; }
  bool Primed() const override { return st_->primed; }
  bool HighRate() const override { return st_->high; }
  double PreviousAvgRate() const override { return st_->rate; }

private:
  State* st_;
};

TEST(SampleMetrics, ReportsEachFamilyUnderItsTable) {
  MetricsAggregator m({.hostId = 42}, {}, kStart);
  TestEvent prep;
  prep.action = "prepare";
  prep.database = "app";
  prep.user = "Alice";
  prep.origin = "10.1.2.3:40000";
  prep.affectedRows = 2;
  m.onEvent(prep);
  TestEvent other;
  other.action = "zap";
  m.onEvent(other);  // an unknown action changes nothing
  other.action = "";
  m.onEvent(other);
  EXPECT_EQ(m.eventsCounted(), 1u);

  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp.seconds(), 1700000001u);
  const std::map<std::string, double> want = {
      {".tput", 1}, {".time_us", 150}, {".p99_latency_us", 150}, {".affected_rows.tput", 2}};
  EXPECT_EQ(pointsUnder(*s, "host.queries.p.000000000000001f"), want);
  EXPECT_EQ(val(*s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(val(*s, "host.dbs.app.tput"), 1);
  EXPECT_EQ(val(*s, "host.users.alice.tput"), 1);
  EXPECT_EQ(val(*s, "host.callers.10_1_2_3.tput"), 1);
  EXPECT_EQ(val(*s, "host.verbs.select.time_us"), 150);
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.queries.tput"), 1);
  EXPECT_EQ(s->Find("agents.bf_pgsql_query.queries.tput")->Type, MetricType::Total);
  EXPECT_EQ(val(*s, "host.totals.queries.digest_truncated.tput"), 0);
  for (const auto& [name, sp] : s->Points()) {
    if (name.rfind("agents.", 0) != 0 && name != "host.totals.queries.digest_truncated.tput") {
      EXPECT_EQ(sp.Type, MetricType::Count) << name;
    }
  }
}

TEST(SampleMetrics, AbandonedRequestsAreCountedApartFromCalls) {
  MetricsAggregator m({}, {}, kStart);
  TestEvent ran;
  m.onEvent(ran);
  TestEvent late;
  late.action = "abandoned";
  late.duration = bf::Duration(1000);
  m.onEvent(late);
  m.onEvent(late);
  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  // The executed statement alone makes calls, time and the quantile.
  const std::map<std::string, double> want = {{".tput", 1}, {".time_us", 150}, {".p99_latency_us", 150}};
  EXPECT_EQ(pointsUnder(*s, "host.queries.q.000000000000001f"), want);
  EXPECT_EQ(val(*s, "host.totals.queries.tput"), 1);
  EXPECT_EQ(val(*s, "host.queries.a.000000000000001f.abandoned.tput"), 2);
  EXPECT_EQ(val(*s, "host.totals.queries.abandoned.tput"), 2);
  EXPECT_EQ(m.eventsCounted(), 1u);
  EXPECT_EQ(m.abandonedRequests(), 2u);
  // Counted once: the next second has none.
  m.onEvent(ran);
  s = m.onSecondTick(tick(2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Find("host.queries.a.000000000000001f.abandoned.tput"), nullptr);
}

TEST(SampleMetrics, CursorOperationsCountRowsButNotExecutions) {
  MetricsAggregator m({}, {}, kStart);
  TestEvent cur;
  cur.action = "execute";
  cur.cursorOp = true;
  cur.examinedRows = 7;
  cur.error = "57014";
  m.onEvent(cur);
  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  // There is no .tput, .time_us or .p99_latency_us in this map. The one error is counted four
  // ways: overall, by protocol, by code and by both.
  const auto fam = pointsUnder(*s, "host.queries.e.000000000000001f");
  EXPECT_EQ(fam, (std::map<std::string, double>{{".rows_examined.tput", 7},
                                                {".errors.tput", 1},
                                                {".errors.pgsql.tput", 1},
                                                {".errors.57014.tput", 1},
                                                {".errors.pgsql.57014.tput", 1}}));
  for (const auto& [name, v] : pointsUnder(*s, "host.totals.queries.latency.")) EXPECT_EQ(v, 0) << name;
  // A "close" is always measured, even with no duration.
  TestEvent close;
  close.action = "close";
  // A zero duration still counts as an execution but gives no latency value, so the p99 point is
  // absent rather than 0.
  close.duration = bf::Duration();
  m.onEvent(close);
  s = m.onSecondTick(tick(2));
  EXPECT_EQ(val(*s, "host.queries.c.000000000000001f.tput"), 1);
  EXPECT_FALSE(s->Has("host.queries.c.000000000000001f.p99_latency_us"));
}

TEST(SampleMetrics, HistogramBands) {
  MetricsAggregator m({}, {}, kStart);
  // An upper bound belongs to its own band: 100000 ns is exactly 100 us and stays in the first,
  // while 100010 ns moves to the second. Likewise 1 s is in the last bounded band and one
  // nanosecond more falls in the open one.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1000, nullptr},  // exactly 1us: counted, but in no band
      {100000, "band_0000000us_0000100us"},
      {100010, "band_0000100us_0000500us"},
      {1000000000, "band_0640000us_1000000us"},
      {1000000001, "band_1000000us_inf"},
      {7000000000, "band_1000000us_inf"},
  };
  std::map<std::string, double> want;
  const char* names[] = {"0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
                         "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
                         "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
                         "1000000us_inf"};
  // Empty bands are sent too, so the expected map starts with a zero for all 13.
  for (const char* n : names) want[std::string("band_") + n + ".count"] = 0;
  for (const auto& [ns, band] : cases) {
    TestEvent e;
    e.duration = bf::Duration(ns);
    m.onEvent(e);
    if (band) want[std::string(band) + ".count"] += 1;
  }
  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(pointsUnder(*s, "host.totals.queries.latency."), want);
  // Six, including the 1 us event that no band holds.
  EXPECT_EQ(val(*s, "host.totals.queries.tput"), 6);
  // Bands are reset after each report.
  TestEvent e;
  m.onEvent(e);
  s = m.onSecondTick(tick(2));
  EXPECT_EQ(val(*s, "host.totals.queries.latency.band_1000000us_inf.count"), 0);
  EXPECT_EQ(val(*s, "host.totals.queries.latency.band_0000100us_0000500us.count"), 1);
}

TEST(SampleMetrics, SubsamplingScalesCountsAndTimesOnly) {
  // With subsampling on the factor is a power of two, here 2 to the 2 = 4; otherwise it is 1. 2 to
  // the 64 does not fit 64 bits and comes out as 0.
  EXPECT_EQ(SubsamplingFactor(2, true), 4u);
  EXPECT_EQ(SubsamplingFactor(2, false), 1u);
  EXPECT_EQ(SubsamplingFactor(64, true), 0u);
  MetricsAggregator m({.subsampling = SubsamplingFactor(2, true)}, {}, kStart);
  for (int i = 0; i < 3; ++i) {
    TestEvent e;
    e.affectedRows = 1;
    m.onEvent(e);
  }
  auto s = m.onSecondTick(tick(1));
  // 3 events times 4 give 12, and 3 times 150 us times 4 give 1800 us. The percentile describes
  // single events and stays 150, and the band keeps the raw count of 3.
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.tput"), 12);
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.time_us"), 1800);
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.affected_rows.tput"), 12);
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.p99_latency_us"), 150);
  EXPECT_EQ(val(*s, "host.totals.queries.latency.band_0000100us_0000500us.count"), 3);
}

TEST(SampleMetrics, NameNormalisation) {
  // With digestMetrics the run of digits becomes one question mark, so databases that differ in
  // their number share a family; without it the digits stay. In both rows the trailing space
  // vanishes and the inner one becomes an underscore.
  const struct {
    bool digestMetrics;
    std::string database, origin, want;
  } cases[] = {
      {true, "Shop 2019 ", "[fe80::1]:5432", "host.dbs.shop_?.tput"},
      {false, "Shop 2019 ", "10.1.2.3:40000", "host.dbs.shop_2019.tput"},
  };
  for (const auto& c : cases) {
    MetricsAggregator m({.digestMetrics = c.digestMetrics}, {}, kStart);
    TestEvent e;
    e.database = c.database;
    e.origin = c.origin;
    m.onEvent(e);
    auto s = m.onSecondTick(tick(1));
    EXPECT_EQ(val(*s, c.want), 1) << c.want;
  }
  MetricsAggregator m({}, {}, kStart);
  // The forms are bracketed IPv6 with a port, IPv4 with a port, a bracket that is never closed,
  // and a bare name. Brackets and ports are dropped, and the two colons in fe80::1 collapse into
  // one underscore.
  for (const char* origin : {"[fe80::1]:5432", "10.1.2.3:40000", "[broken", "plainhost"}) {
    TestEvent e;
    e.origin = origin;
    m.onEvent(e);
  }
  TestEvent empty;
  empty.database = "--";  // normalises to nothing: no family
  empty.user = " ";
  m.onEvent(empty);
  auto s = m.onSecondTick(tick(1));
  EXPECT_EQ(pointsUnder(*s, "host.callers."), (std::map<std::string, double>{{"10_1_2_3.p99_latency_us", 150},
                                                                             {"10_1_2_3.time_us", 150},
                                                                             {"10_1_2_3.tput", 1},
                                                                             {"broken.p99_latency_us", 150},
                                                                             {"broken.time_us", 150},
                                                                             {"broken.tput", 1},
                                                                             {"fe80_1.p99_latency_us", 150},
                                                                             {"fe80_1.time_us", 150},
                                                                             {"fe80_1.tput", 1},
                                                                             {"plainhost.p99_latency_us", 150},
                                                                             {"plainhost.time_us", 150},
                                                                             {"plainhost.tput", 1}}));
  EXPECT_TRUE(pointsUnder(*s, "host.dbs.").empty());
  EXPECT_TRUE(pointsUnder(*s, "host.users.").empty());
}

TEST(SampleMetrics, DisabledFamiliesAndSqlBytes) {
  MetricsAggregator m(
      {.disableDbMetrics = true, .disableUserMetrics = true, .disableCallerMetrics = true, .sendSqlBytes = true}, {},
      kStart);
  TestEvent e;
  e.database = "db";
  e.user = "u";
  e.origin = "1.2.3.4:5";
  e.text = "select 12345";
  m.onEvent(e);
  // The text is the same 12 bytes as before, so a total of 24 would betray bytes counted for the
  // execution.
  e.action = "execute";
  m.onEvent(e);  // no statement bytes for executions
  auto s = m.onSecondTick(tick(1));
  EXPECT_TRUE(pointsUnder(*s, "host.dbs.").empty());
  EXPECT_TRUE(pointsUnder(*s, "host.users.").empty());
  EXPECT_TRUE(pointsUnder(*s, "host.callers.").empty());
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.sql_bytes"), 12);
  EXPECT_FALSE(s->Has("host.queries.e.000000000000001f.sql_bytes"));
  EXPECT_EQ(val(*s, "host.totals.queries.sql_bytes"), 12);
}

TEST(SampleMetrics, FlagsWarningsAndErrors) {
  MetricsAggregator m({}, {}, kStart);
  TestEvent e;
  e.database = "db";
  e.warnings = 2;
  e.slow = true;
  e.noIndex = true;
  e.badIndex = true;
  // Five events add up to 12500 ns, reported as 12 us: the sum is cut to microseconds once,
  // whereas cutting each event first would give 10.
  e.lockTime = 2500 * kNanosecond;
  // The first two both become abc_def and share a counter. The empty string is no error and "--"
  // normalises to nothing, so five events leave three errors. Warnings, slow and index flags count
  // for all five.
  for (const char* err : {"ABC-def", "abc.DEF", "42P01", "", "--"}) {
    e.error = err;
    m.onEvent(e);
  }
  auto s = m.onSecondTick(tick(1));
  const std::string q = "host.queries.q.000000000000001f";
  EXPECT_EQ(val(*s, q + ".warnings.tput"), 10);
  EXPECT_EQ(val(*s, q + ".slow.tput"), 5);
  EXPECT_EQ(val(*s, q + ".no_index.tput"), 5);
  EXPECT_EQ(val(*s, q + ".no_good_index.tput"), 5);
  EXPECT_EQ(val(*s, q + ".lock_time_us"), 12);
  EXPECT_EQ(val(*s, q + ".errors.tput"), 3);
  EXPECT_EQ(val(*s, q + ".errors.pgsql.tput"), 3);
  EXPECT_EQ(val(*s, q + ".errors.abc_def.tput"), 2);
  EXPECT_EQ(val(*s, q + ".errors.pgsql.abc_def.tput"), 2);
  EXPECT_EQ(val(*s, q + ".errors.42p01.tput"), 1);
  EXPECT_EQ(val(*s, "host.totals.queries.errors.pgsql.42p01.tput"), 1);
  // Database families carry no protocol-qualified errors.
  EXPECT_EQ(val(*s, "host.dbs.db.errors.42p01.tput"), 1);
  EXPECT_FALSE(s->Has("host.dbs.db.errors.pgsql.tput"));
  EXPECT_FALSE(s->Has("host.dbs.db.errors.pgsql.42p01.tput"));
  // Without a protocol name there are none at all.
  MetricsAggregator bare({.protocolName = ""}, {}, kStart);
  // This event still carries "--" from the loop and adds no error; the next one adds x.
  bare.onEvent(e);
  e.error = "x";
  bare.onEvent(e);
  s = bare.onSecondTick(tick(1));
  EXPECT_EQ(val(*s, q + ".errors.x.tput"), 1);
  EXPECT_TRUE(pointsUnder(*s, q + ".errors.pgsql").empty());
}

TEST(SampleMetrics, SampleExplainProbesCountOnlyExecutions) {
  FakeDetector::State st;
  MetricsAggregator m(
      {}, {.newTagRateDetector = [&](int, std::uint32_t, double) { return std::make_unique<FakeDetector>(&st); }},
      kStart);
  TestEvent e;
  // The bfopts tag marks the whole event as a probe: its execution, time and affected rows count,
  // but the warnings, slow flag, error and the app tag are ignored, and the rate detector is not
  // told.
  e.tags = {{"bfopts", "sampleexplain"}, {"app", "web"}};
  e.warnings = 3;
  e.slow = true;
  e.error = "42000";
  e.affectedRows = 4;
  m.onEvent(e);
  auto s = m.onSecondTick(tick(1));
  EXPECT_EQ(pointsUnder(*s, "host.queries.q.000000000000001f"),
            (std::map<std::string, double>{
                {".tput", 1}, {".time_us", 150}, {".p99_latency_us", 150}, {".affected_rows.tput", 4}}));
  EXPECT_TRUE(pointsUnder(*s, "host.queries.tagged").empty());
  EXPECT_EQ(st.added, 0);
}

TEST(SampleMetrics, IdleFamiliesAreForgottenEachMinute) {
  MetricsAggregator m({}, {}, kStart);
  TestEvent e;
  e.database = "db";
  m.onEvent(e);
  ASSERT_TRUE(m.onSecondTick(tick(1)));
  // Two quiet seconds: still one family per table, so empty reports are sent
  // (latency bands and running totals) until the minute sweep.
  auto quiet = m.onSecondTick(tick(2));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->Has("host.queries.q.000000000000001f.tput"));
  // The sweep removes families without a measured execution since the last report. This one was
  // reported at tick 1 and has been quiet since, and with no family left onSecondTick returns
  // nothing.
  m.onMinuteTick(tick(2));
  EXPECT_EQ(m.allFamilies(), 0u);
  EXPECT_FALSE(m.onSecondTick(tick(3)));
  // A family measured since the last report survives the sweep.
  m.onEvent(e);
  // Runs before the new event has been reported, so removing the family here would lose a count.
  m.onMinuteTick(tick(3));
  EXPECT_EQ(m.perIdFamilies(), 1u);
  auto s = m.onSecondTick(tick(4));
  ASSERT_TRUE(s);
  EXPECT_EQ(val(*s, "host.dbs.db.tput"), 1);
  // The running total survives the sweep: one event before it and one after.
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.queries.tput"), 2);
  // A cursor-only family has no measured execution and is swept.
  TestEvent cur;
  cur.cursorOp = true;
  cur.queryId = 2;
  cur.action = "execute";
  m.onEvent(cur);
  m.onMinuteTick(tick(4));
  // Zero covers the first family as well, which was reported at tick 4 and has been idle since.
  EXPECT_EQ(m.perIdFamilies(), 0u);
}

// The reports are built on the storage of the previous seconds' reports once
// those are consumed. Every second must report exactly what a report on fresh
// storage does: nothing left over from a bigger second before it.
TEST(SampleMetrics, RecycledReportsMatchReportsOnFreshStorage) {
  struct Second {
    const char* name;
    std::vector<TestEvent> events;
  };
  const auto ev = [](std::uint64_t id, const char* db, const char* user, const char* error, const char* verb) {
    TestEvent e;
    e.queryId = id;
    e.database = db;
    e.user = user;
    e.error = error;
    e.verb = verb;
    e.origin = "10.0.0.1:5000";
    return e;
  };
  const std::vector<Second> seconds = {
      {"many statements and errors",
       {ev(1, "app", "alice", "", "select"), ev(2, "app", "bob", "23505", "insert"),
        ev(3, "reporting", "carol", "a_rather_long_error_code_name", "update"), ev(4, "app", "alice", "", "delete")}},
      {"one statement of another database", {ev(2, "archive", "dave", "", "insert")}},
      {"nothing", {}},
      {"new names, longer than before",
       {ev(0xffffffffffffffff, "a_database_with_a_much_longer_name_than_any_before", "u", "42P01", "select")}},
      {"the first second again",
       {ev(1, "app", "alice", "", "select"), ev(2, "app", "bob", "23505", "insert"),
        ev(3, "reporting", "carol", "a_rather_long_error_code_name", "update"), ev(4, "app", "alice", "", "delete")}},
  };
  MetricsAggregator recycling({}, {}, kStart);
  MetricsAggregator fresh({}, {}, kStart);
  std::vector<Sample> kept;  // the fresh aggregator's reports are never given back
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE(seconds[i].name);
    for (TestEvent e : seconds[i].events) {
      recycling.onEvent(e);
      fresh.onEvent(e);
    }
    auto got = recycling.onSecondTick(tick(static_cast<int>(i) + 1));
    auto want = fresh.onSecondTick(tick(static_cast<int>(i) + 1));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    ASSERT_EQ(pointsUnder(*got, ""), pointsUnder(*want, ""));
    for (const auto& [name, sp] : got->Points()) {
      EXPECT_EQ(sp.Name, name);
      EXPECT_EQ(sp.Type, want->Find(name)->Type) << name;
    }
    kept.push_back(std::move(*want));
  }
}

// Beyond the ceiling of per-query families, new statements are counted under
// the overflow family (and everywhere else as before) until the minute sweep
// makes room; the warning comes at most once a minute.
TEST(SampleMetrics, StatementsBeyondTheCeilingGoToTheOverflowFamily) {
  ::bf::testing::LogCapture logs;
  MetricsOptions o;
  o.maxQueryFamilies = 3;
  MetricsAggregator m(o, {}, kStart);
  const auto run = [&](std::initializer_list<std::uint64_t> ids) {
    for (const auto id : ids) {
      TestEvent e;
      e.queryId = id;
      e.database = "db";
      m.onEvent(e);
    }
  };
  run({1, 2, 3, 4, 5, 4});
  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(m.perIdFamilies(), 3u);
  EXPECT_EQ(val(*s, "host.queries.q.0000000000000003.tput"), 1);
  EXPECT_FALSE(s->Has("host.queries.q.0000000000000004.tput"));
  EXPECT_EQ(val(*s, "host.queries.overflow.tput"), 3);
  EXPECT_EQ(val(*s, "host.queries.overflow.time_us"), 450);
  EXPECT_EQ(val(*s, "host.totals.queries.tput"), 6);
  EXPECT_EQ(val(*s, "host.dbs.db.tput"), 6);
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.queries.overflow_events"), 3);
  // Still full next second: one more overflow, no second warning.
  run({1, 6});
  s = m.onSecondTick(tick(2));
  ASSERT_TRUE(s);
  EXPECT_EQ(val(*s, "host.queries.overflow.tput"), 1);
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.queries.overflow_events"), 4);
  std::size_t warnings = 0;
  for (const auto& l : logs.lines()) warnings += l.find("per-query metrics at their limit") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  // The sweep forgets 2 and 3 (idle since the last report): 4 gets its own.
  run({1});
  ASSERT_TRUE(m.onSecondTick(tick(3)));
  m.onMinuteTick(tick(3));
  run({4});
  s = m.onSecondTick(tick(4));
  ASSERT_TRUE(s);
  EXPECT_EQ(val(*s, "host.queries.q.0000000000000004.tput"), 1);
  EXPECT_FALSE(s->Has("host.queries.overflow.tput"));
}

// The byte ceiling counts what the families' streams hold: a busy statement's
// stream grows its family's share, and with no room at all every statement
// overflows.
TEST(SampleMetrics, ByteCeilingCountsStreamStorage) {
  MetricsAggregator roomy({}, {}, kStart);
  TestEvent e;
  e.queryId = 1;
  roomy.onEvent(e);
  ASSERT_TRUE(roomy.onSecondTick(tick(1)));
  const std::size_t small = roomy.perIdFamilyBytes();
  for (int i = 0; i < 5000; ++i) {
    e.duration = bf::Duration(1000 + i);
    roomy.onEvent(e);
  }
  ASSERT_TRUE(roomy.onSecondTick(tick(2)));
  EXPECT_GT(roomy.perIdFamilyBytes(), small + 400 * sizeof(quantile::Sample));

  MetricsOptions o;
  o.maxQueryFamilyBytes = 1;
  MetricsAggregator none(o, {}, kStart);
  none.onEvent(e);
  auto s = none.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(none.perIdFamilies(), 0u);
  EXPECT_EQ(val(*s, "host.queries.overflow.tput"), 1);
}

TEST(SampleMetrics, DryRunReportsEverySecond) {
  // Without any family a normal run sends nothing; a dry run sends a report of zeros.
  MetricsAggregator m({.dryRun = true}, {}, kStart);
  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.queries.tput"), 0);
  EXPECT_EQ(val(*s, "host.totals.queries.latency.band_1000000us_inf.count"), 0);
}

TEST(SampleMetrics, TagFamilies) {
  FakeDetector::State st;
  std::vector<std::string> blacklisted;
  MetricsHooks hooks;
  // The factory doubles as a check of the arguments that the aggregator passes.
  hooks.newTagRateDetector = [&](int slots, std::uint32_t window, double rate) {
    EXPECT_EQ(slots, 7500);
    EXPECT_EQ(window, 60u);
    EXPECT_EQ(rate, 10.0);
    return std::make_unique<FakeDetector>(&st);
  };
  MetricsAggregator m({}, hooks, kStart);
  TestEvent e;
  // The first tag is normalised to app and web_1. The second value becomes empty and its tag is
  // skipped, so nine events add 9 tags, not 18.
  e.tags = {{"App", "Web-1"}, {"empty", "--"}};
  for (int i = 0; i < 9; ++i) m.onEvent(e);
  EXPECT_EQ(st.added, 9);
  auto s = m.onSecondTick(tick(1));
  // Below 10 tagged executions the families are reported even unprimed.
  EXPECT_EQ(val(*s, "host.queries.tagged.app.web_1.tput"), 9);
  EXPECT_EQ(val(*s, "host.totals.queries.tagged.tput"), 9);
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.tags.avg_tput"), 3.5);
  EXPECT_EQ(s->Find("agents.bf_pgsql_query.tags.avg_tput")->Type, MetricType::Gauge);
  EXPECT_TRUE(pointsUnder(*s, "host.queries.tagged.empty").empty());

  // Ten or more before the detector is primed: the second's tag data is dropped.
  for (int i = 0; i < 10; ++i) m.onEvent(e);
  s = m.onSecondTick(tick(2));
  EXPECT_TRUE(pointsUnder(*s, "host.queries.tagged").empty());
  EXPECT_FALSE(s->Has("host.totals.queries.tagged.tput"));
  EXPECT_EQ(val(*s, "agents.bf_pgsql_query.tags.avg_tput"), 3.5);
  // Dropping the tag data leaves the query's own family intact.
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.tput"), 10);

  // Once primed they are reported again.
  st.primed = true;
  for (int i = 0; i < 10; ++i) m.onEvent(e);
  s = m.onSecondTick(tick(3));
  EXPECT_EQ(val(*s, "host.queries.tagged.app.web_1.tput"), 10);
}

TEST(SampleMetrics, HighTagRateReactions) {
  struct Case {
    const char* name;
    int names, perName, dominant;  // families: names x perName, plus `dominant` under one name
    // Whether the blacklistTag hook is set; without it the aggregator cannot switch off a single
    // tag.
    bool withBlacklist;
    // Whether tag metrics must be off as a whole after the tick.
    bool tagsOffAfter;
    std::vector<std::string> blacklisted;
    // Null means that no event may be sent.
    const char* level;
  };
  // The misfire row makes 9 times 11 = 99 families and is treated as a false alarm: no event, just
  // a new detector. The other rows make 400. Spread over 40 names, each holds 10, so no name
  // stands out and tag metrics go off. With 350 extra, n0 holds 351 of 400 and is blacklisted
  // alone if the hook exists; otherwise tag metrics go off here too.
  const Case cases[] = {
      {"misfire", 9, 11, 0, true, false, {}, nullptr},
      {"no_dominant_name", 40, 10, 0, true, true, {}, "warn"},
      {"dominant_name", 50, 1, 350, true, false, {"n0"}, "info"},
      {"dominant_name_without_blacklist", 50, 1, 350, false, true, {}, "warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDetector::State st;
    st.high = true;
    // Counts factory calls: one for the initial detector and one more for a replacement.
    int detectors = 0;
    std::vector<std::string> blacklisted;
    std::vector<HighTagRateEvent> events;
    MetricsHooks hooks;
    hooks.newTagRateDetector = [&](int, std::uint32_t, double) {
      ++detectors;
      return std::make_unique<FakeDetector>(&st);
    };
    if (c.withBlacklist) hooks.blacklistTag = [&](std::string_view n) { blacklisted.emplace_back(n); };
    hooks.sendHighTagRateEvent = [&](const HighTagRateEvent& ev) {
      events.push_back(ev);
      return Status{};
    };
    MetricsAggregator m({.hostId = 9}, hooks, kStart);
    TestEvent e;
    for (int n = 0; n < c.names; ++n) {
      for (int v = 0; v < c.perName; ++v) {
        // Assigns instead of appending, so an event carries one tag and creates one new family.
        e.tags = {{"n" + std::to_string(n), "v" + std::to_string(v)}};
        m.onEvent(e);
      }
    }
    for (int v = 0; v < c.dominant; ++v) {
      e.tags = {{"n0", "d" + std::to_string(v)}};
      m.onEvent(e);
    }
    // The hooks have run by the time this returns, so the records can be checked right away.
    auto s = m.onSecondTick(tick(1));
    EXPECT_TRUE(pointsUnder(*s, "host.queries.tagged").empty());
    EXPECT_EQ(blacklisted, c.blacklisted);
    EXPECT_EQ(m.tagMetricsOn(), !c.tagsOffAfter);
    if (c.level) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Level, c.level);
      EXPECT_EQ(events[0].Host, 9u);
      EXPECT_EQ(events[0].Type, "High Distinct Tag Rate");
      EXPECT_EQ(events[0].Metric, "agents.bf_pgsql_query.tags.avg_tput");
      if (std::string(c.level) == "info") {
        EXPECT_EQ(events[0].Message,
                  "High distinct tag rate detected for \"n0\". Tag metrics disabled for that particular tag.");
      }
      // A fresh detector replaces the old one unless tag metrics are now off.
      EXPECT_EQ(detectors, c.tagsOffAfter ? 1 : 2);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(detectors, 2);
    }
  }
}

// Sums and the 99th percentile of a second of random events against an exact computation.
TEST(SampleMetrics, SumsAndPercentilesMatchAnExactComputation) {
  MetricsAggregator m({}, {}, kStart);
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> lat(12, 1.2);  // ~160us median, long tail
  std::map<std::uint64_t, std::vector<std::int64_t>> byId;
  std::vector<std::int64_t> all;
  // Families of about 400, 800 and 2,000 events in one second: below the
  // buffer, and a summary with a batch still in the buffer.
  for (int i = 0; i < 12000; ++i) {
    TestEvent e;
    const auto r = rng() % 30;
    e.queryId = r < 1 ? 1 : r < 5 ? 2 + r % 2 : 4 + r % 5;
    e.duration = bf::Duration(static_cast<std::int64_t>(lat(rng)) + 1);
    byId[e.queryId].push_back(e.duration.nanoseconds());
    all.push_back(e.duration.nanoseconds());
    m.onEvent(e);
  }
  auto s = m.onSecondTick(tick(1));
  ASSERT_TRUE(s);
  auto check = [&](const std::string& prefix, std::vector<std::int64_t> d, double rankTolerance) {
    SCOPED_TRACE(prefix);
    std::sort(d.begin(), d.end());
    std::int64_t sum = 0;
    for (auto x : d) sum += x;
    EXPECT_EQ(val(*s, prefix + ".tput"), static_cast<double>(d.size()));
    EXPECT_EQ(val(*s, prefix + ".time_us"), static_cast<double>(sum / 1000));
    const double p99 = val(*s, prefix + ".p99_latency_us") * 1000;
    if (d.size() < 500) {
      // Exact: the element at index int(n*0.99)-1 of the sorted durations.
      std::size_t i = static_cast<std::size_t>(static_cast<double>(d.size()) * 0.99);
      if (i > 0) --i;
      EXPECT_EQ(p99, static_cast<double>(d[i]));
    } else {
      const auto rank = std::lower_bound(d.begin(), d.end(), static_cast<std::int64_t>(p99)) - d.begin() + 1;
      EXPECT_NEAR(static_cast<double>(rank), 0.99 * static_cast<double>(d.size()), rankTolerance);
      // Between the exact 98.5th and 99.5th percentiles, and not the maximum.
      const auto at = [&](double q) { return static_cast<double>(d[static_cast<std::size_t>(q * d.size()) - 1]); };
      EXPECT_GE(p99, at(0.985));
      EXPECT_LE(p99, at(0.995));
      EXPECT_LT(p99, static_cast<double>(d.back()));
    }
  };
  for (const auto& [id, d] : byId) {
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "host.queries.q.%016llx", static_cast<unsigned long long>(id));
    check(prefix, d, 3 * 0.001 * static_cast<double>(d.size()) + 2);
  }
  check("host.totals.queries", all, 3 * 0.001 * static_cast<double>(all.size()) + 2);
  std::uint64_t bands = 0;
  for (const auto& [name, v] : pointsUnder(*s, "host.totals.queries.latency.")) bands += static_cast<std::uint64_t>(v);
  // Durations of at most 1us fall in no band.
  EXPECT_EQ(bands, static_cast<std::uint64_t>(std::count_if(all.begin(), all.end(), [](auto d) { return d > 1000; })));
}

TEST(SampleMetrics, TaskEndsWithAFinalReportWhenItsEventsStop) {
  dbstatus::ResetForTest();
  EXPECT_FALSE(dbstatus::IsAlive());
  query::EventSpanQueue events(1024);
  Channel<Sample> stats(400);
  Channel<bf::Time> seconds(1), minutes(1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(events.send(query::EventSpan::Of(std::make_shared<TestEvent>())));
  events.close();
  const auto before = transport::Ts::Now();
  SampleMetrics(events, stats, seconds, minutes, {}, {});
  auto s = stats.tryRecv();
  ASSERT_TRUE(s);
  EXPECT_EQ(val(*s, "host.queries.q.000000000000001f.tput"), 5);
  // Stamped with the second the next tick would have carried.
  EXPECT_GE(s->Timestamp.seconds(), before.seconds() + 1);
  EXPECT_LE(s->Timestamp.seconds(), before.seconds() + 2);
  EXPECT_FALSE(stats.tryRecv());
  EXPECT_TRUE(dbstatus::IsAlive());
}

// Events waiting in a batch that is not due yet still belong to the second
// that ends: the task takes them before it reports.
TEST(SampleMetrics, TaskCountsEventsOfAPendingBatchInTheSecondThatEnds) {
  query::EventSpanQueue events(1024);
  events.setBatching(1000, 3600 * kSecond);  // only the tick can take them
  Channel<Sample> stats(400);
  Channel<bf::Time> seconds(1), minutes(1);
  std::thread task([&] { SampleMetrics(events, stats, seconds, minutes, {}, {}); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(events.send(query::EventSpan::Of(std::make_shared<TestEvent>())));
  ASSERT_TRUE(seconds.send(tick(1)));
  Sample s;
  ASSERT_EQ(stats.recvFor(s, 10 * kSecond), RecvStatus::Ok);
  EXPECT_EQ(val(s, "host.queries.q.000000000000001f.tput"), 5);
  events.close();
  seconds.close();
  task.join();
}

TEST(SampleMetrics, DryRunTaskRunsUntilTheTickerStops) {
  query::EventSpanQueue events(1024);
  Channel<Sample> stats(400);
  Channel<bf::Time> seconds(1), minutes(1);
  std::vector<std::string> checkins;
  MetricsHooks hooks;
  hooks.checkin = [&](const std::string& name, const std::string& state) { checkins.push_back(name + "=" + state); };
  std::thread t([&] { SampleMetrics(events, stats, seconds, minutes, {.dryRun = true}, hooks); });
  events.close();
  ASSERT_TRUE(seconds.send(tick(1)));
  auto s = stats.recv();  // an empty report still comes every second
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp.seconds(), 1700000001u);
  seconds.close();
  t.join();
  EXPECT_EQ(checkins, std::vector<std::string>{"SampleMetrics=OK"});
}

}  // namespace
}  // namespace bf::analytics

namespace bf::analytics {
namespace {

// A queue that never runs dry must not keep the task from its ticks.
TEST(SampleMetrics, BusyEventQueueDoesNotStarveTicks) {
  query::EventSpanQueue events(1024);
  Channel<Sample> stats(400);
  Channel<bf::Time> seconds(1), minutes(1);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread producer([&] {
    auto e = std::make_shared<testing::TestEvent>();
    while (!stop && events.send(query::EventSpan::Of(e))) ++sent;
  });
  std::thread task([&] { SampleMetrics(events, stats, seconds, minutes, {}, {}); });
  // The task is busy with events (more than the queue holds were sent) before the first tick.
  while (sent < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double tput = 0;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(seconds.send(tick(i)));
    Sample s;
    const RecvStatus st = stats.recvFor(s, 5 * kSecond);
    if (st != RecvStatus::Ok) {
      stop = true;
      events.close();
      seconds.close();
      producer.join();
      task.join();
      FAIL() << "tick " << i << " not reported";
    }
    EXPECT_EQ(s.Timestamp.seconds(), 1700000000u + i);
    tput += std::max(0.0, val(s, "host.queries.q.000000000000001f.tput"));
  }
  EXPECT_GT(tput, 0);
  stop = true;
  events.close();
  producer.join();
  task.join();
}

}  // namespace
}  // namespace bf::analytics
