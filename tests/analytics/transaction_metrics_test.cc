// Transaction metrics: the second's aggregator points, the running totals the
// endpoint shows, the bound on (database, user, application) families, the
// counters decoders keep per connection, and the task's end.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "analytics/transaction_metrics.h"
#include "support/query_event_double.h"

namespace bf::analytics {
namespace {

using query::TransactionOutcome;
using query::TransactionRecord;

std::shared_ptr<testing::TestEvent> statement(const std::string& db, const std::string& app,
                                                  std::uint64_t id = 0x1f) {
  auto e = std::make_shared<testing::TestEvent>();
  e->database = db;
  e->user = "alice";
  e->applicationName = app;
  e->origin = "10.0.0.1:5000";
  e->queryId = id;
  return e;
}

TransactionRecord tx(const std::string& db, const std::string& app, TransactionOutcome o, Duration d, Duration idle,
                     std::uint32_t statements) {
  TransactionRecord r;
  r.outcome = o;
  r.duration = d;
  r.busy = d - idle;
  r.idle = idle;
  r.statements = statements;
  r.first = r.last = statement(db, app);
  r.origin = r.last->Origin();
  r.user = r.last->User();
  r.database = r.last->Database();
  r.app = r.last->ApplicationName();
  return r;
}

double point(const transport::Sample& s, const std::string& name) {
  const auto* p = s.Find(name);
  return p ? p->Value : -1;
}

TEST(TransactionMetrics, SecondPointsAndRunningTotals) {
  TransactionMetrics m;
  m.add(tx("shop", "web", TransactionOutcome::Commit, 3 * kMillisecond, kMillisecond, 3));
  m.add(tx("shop", "web", TransactionOutcome::Failed, 2 * kSecond, 1500 * kMillisecond, 4));
  m.add(tx("Shop 2", "", TransactionOutcome::Disconnect, 400 * kSecond, 399 * kSecond, 2));
  TransactionRecord rep;
  rep.kind = TransactionRecord::Kind::Repeat;
  rep.last = statement("shop", "web", 0xabc);
  rep.database = rep.last->Database();
  rep.repeats = 50;
  rep.repeatInTransaction = true;
  m.add(rep);

  transport::Sample s;
  m.addSecond(s);
  EXPECT_EQ(point(s, "host.transactions.tput"), 3);
  EXPECT_EQ(point(s, "host.transactions.commit.tput"), 1);
  EXPECT_EQ(point(s, "host.transactions.failed.tput"), 1);
  EXPECT_EQ(point(s, "host.transactions.rollback.tput"), -1);
  EXPECT_EQ(point(s, "host.transactions.time_us"), 3000 + 2000000 + 400000000);
  EXPECT_EQ(point(s, "host.transactions.idle_in_transaction_us"), 1000 + 1500000 + 399000000);
  EXPECT_EQ(point(s, "host.transactions.statements.tput"), 9);
  EXPECT_EQ(point(s, "host.transactions.duration.band_000001000us_000005000us.count"), 1);
  EXPECT_EQ(point(s, "host.transactions.duration.band_001000000us_005000000us.count"), 1);
  EXPECT_EQ(point(s, "host.transactions.duration.band_300000000us_inf.count"), 1);
  EXPECT_EQ(point(s, "host.transactions.dbs.shop.alice.web.failed.tput"), 1);
  EXPECT_EQ(point(s, "host.transactions.dbs.shop_2.alice.none.disconnect.tput"), 1);
  EXPECT_EQ(point(s, "host.queries.repeated.0000000000000abc.tput"), 1);
  // No transaction open: no gauges.
  EXPECT_FALSE(s.Has("host.transactions.open"));

  // The next second starts from nothing; the totals keep everything.
  transport::Sample next;
  m.addSecond(next);
  EXPECT_EQ(next.GetNumMetrics(), 0u);
  const auto snap = m.snapshot();
  ASSERT_EQ(snap.families.size(), 2u);
  const TxFamily& web = snap.families.at({"shop", "alice", "web"});
  EXPECT_EQ(web.count, 2u);
  EXPECT_EQ(web.outcomes[static_cast<int>(TransactionOutcome::Failed)], 1u);
  EXPECT_EQ(web.statements[2], 2u);  // 3 and 4 statements: the "5" bucket
  ASSERT_EQ(snap.repeats.count(0xabc), 1u);
  EXPECT_EQ(snap.repeats.at(0xabc).maxRuns, 50u);
  EXPECT_EQ(snap.repeats.at(0xabc).text, "select 1");
}

TEST(TransactionMetrics, GaugesWhileOpenAndOnceAfter) {
  TransactionMetrics m;
  query::OpenTransactionsState st;
  st.open = 2;
  st.oldest = {90 * kSecond, "10.0.0.1:5000", "web", true};
  st.longestIdle = {80 * kSecond, "10.0.0.2:6000", "batch", true};
  m.setOpen(st);
  transport::Sample a, b, c;
  m.addSecond(a);
  EXPECT_EQ(point(a, "host.transactions.open"), 2);
  EXPECT_EQ(point(a, "host.transactions.oldest_open_us"), 90e6);
  EXPECT_EQ(point(a, "host.transactions.longest_idle_in_transaction_us"), 80e6);
  m.setOpen({});
  m.addSecond(b);
  EXPECT_EQ(point(b, "host.transactions.open"), 0);
  m.addSecond(c);
  EXPECT_FALSE(c.Has("host.transactions.open"));
}

TEST(TransactionMetrics, FamiliesBeyondTheBoundAreSummedAsOther) {
  TransactionMetrics m(2);
  for (const char* db : {"a", "b", "c", "d", "a"})
    m.add(tx(db, "x", TransactionOutcome::Commit, kMillisecond, Duration(), 1));
  const auto snap = m.snapshot();
  ASSERT_EQ(snap.families.size(), 3u);
  EXPECT_EQ(snap.families.at({"a", "alice", "x"}).count, 2u);
  EXPECT_EQ(snap.families.at({"other", "other", "other"}).count, 2u);
}

// Transactions counted by decoders in per-connection counters, retired or
// live, give the very points and totals that the same transactions handed
// over as records give.
TEST(TransactionMetrics, ConnectionCountersEqualRecords) {
  const std::vector<TransactionRecord> txs = {
      tx("shop", "web", TransactionOutcome::Commit, 3 * kMillisecond, kMillisecond, 3),
      tx("shop", "web", TransactionOutcome::Commit, 200 * kMicrosecond, Duration(), 1),
      tx("shop", "web", TransactionOutcome::Failed, 2 * kSecond, Duration(), 1),
      tx("shop", "web", TransactionOutcome::Rollback, 70 * kSecond, 60 * kSecond, 120),
      tx("Shop 2", "", TransactionOutcome::Disconnect, 400 * kSecond, 399 * kSecond, 2),
  };
  TransactionMetrics byRecord, byCounter;
  // Two connections of one family (the first ends), one of another.
  auto first = byCounter.counterFor("shop", "alice", "web");
  auto second = byCounter.counterFor("shop", "alice", "web");
  auto other = byCounter.counterFor("Shop 2", "alice", "");
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const TransactionRecord& r = txs[i];
    byRecord.add(r);
    auto& c = i == txs.size() - 1 ? other : i % 2 ? second : first;
    c->add(r.outcome, r.duration, r.busy, r.idle, r.statements);
  }
  first->retire();
  first.reset();
  auto points = [](TransactionMetrics& m) {
    transport::Sample s;
    m.addSecond(s);
    std::map<std::string, double> out;
    for (const auto& o : s.GetObservations()) out[o.Name] = o.Value;
    return out;
  };
  const auto want = points(byRecord);
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(points(byCounter), want);
  const auto a = byRecord.snapshot(), b = byCounter.snapshot();
  ASSERT_EQ(a.families.size(), b.families.size());
  for (const auto& [key, f] : a.families) {
    const TxFamily& g = b.families.at(key);
    EXPECT_EQ(g.outcomes, f.outcomes);
    EXPECT_EQ(g.duration, f.duration);
    EXPECT_EQ(g.idle, f.idle);
    EXPECT_EQ(g.statements, f.statements);
    EXPECT_EQ(std::tie(g.durationNs, g.busyNs, g.idleNs, g.statementSum, g.count),
              std::tie(f.durationNs, f.busyNs, f.idleNs, f.statementSum, f.count));
  }
  // A later transaction of the live counter is the next second's only one.
  second->add(TransactionOutcome::Commit, kMillisecond, kMillisecond, Duration(), 1);
  const auto next = points(byCounter);
  EXPECT_EQ(next.at("host.transactions.tput"), 1);
  EXPECT_EQ(next.at("host.transactions.dbs.shop.alice.web.commit.tput"), 1);
}

// The metrics read a counter while its decoder adds to it (for the thread
// sanitizer, and for torn reads: every total read is of whole transactions).
TEST(TransactionMetrics, CounterReadWhileCounted) {
  TransactionMetrics m;
  auto c = m.counterFor("shop", "alice", "web");
  std::atomic<bool> done{false};
  std::thread decoder([&] {
    for (int i = 0; i < 20000; ++i)
      c->add(i % 3 ? TransactionOutcome::Commit : TransactionOutcome::Rollback, (i % 7) * kMillisecond,
             kMillisecond, (i % 2) * kMillisecond, 1 + i % 4);
    done.store(true);
  });
  std::uint64_t seen = 0;
  while (!done.load() || seen < 20000) {
    const auto snap = m.snapshot();
    const TxFamily& f = snap.families.at({"shop", "alice", "web"});
    std::uint64_t byOutcome = 0, byDuration = 0, byIdle = 0, byStatements = 0;
    for (auto n : f.outcomes) byOutcome += n;
    for (auto n : f.duration) byDuration += n;
    for (auto n : f.idle) byIdle += n;
    for (auto n : f.statements) byStatements += n;
    ASSERT_EQ(byOutcome, f.count);
    ASSERT_EQ(byDuration, f.count);
    ASSERT_EQ(byIdle, f.count);
    ASSERT_EQ(byStatements, f.count);
    ASSERT_GE(f.count, seen);
    seen = f.count;
  }
  decoder.join();
  EXPECT_EQ(seen, 20000u);
}

TEST(TransactionMetrics, TaskSendsEachSecondAndWhatIsLeftWhenTheTickerStops) {
  Channel<Time> ticks(4);
  transport::StatsQueue stats(16);
  TransactionMetrics m;
  m.onTransaction(tx("shop", "web", TransactionOutcome::Rollback, kMillisecond, Duration(), 2));
  std::thread task([&] { RunTransactionTask(ticks, m, &stats, {.hostId = 7, .dryRun = false, .live = false}); });
  ASSERT_TRUE(ticks.send(Time::fromUnix(1000)));
  auto s = stats.recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 7u);
  EXPECT_EQ(s->Timestamp.seconds(), 1000u);
  EXPECT_EQ(point(*s, "host.transactions.rollback.tput"), 1);
  // What was accounted after the last tick goes out when the ticks end (a
  // capture file is often read in under a second).
  m.onTransaction(tx("shop", "web", TransactionOutcome::Commit, kMillisecond, Duration(), 1));
  ticks.close();
  task.join();
  auto last = stats.tryRecv();
  ASSERT_TRUE(last);
  EXPECT_EQ(point(*last, "host.transactions.commit.tput"), 1);
  EXPECT_FALSE(stats.tryRecv());

  // An empty second sends nothing, nor does an empty end.
  Channel<Time> moreTicks(4);
  std::thread again([&] { RunTransactionTask(moreTicks, m, &stats, {.hostId = 7, .dryRun = false, .live = false}); });
  ASSERT_TRUE(moreTicks.send(Time::fromUnix(1001)));
  moreTicks.close();
  again.join();
  EXPECT_FALSE(stats.tryRecv());
}

}  // namespace
}  // namespace bf::analytics
