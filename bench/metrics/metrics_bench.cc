// Quantile stream inserts, per-event metrics and transaction accounting, and frame encoding.

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/query_metrics.h"
#include "analytics/transaction_metrics.h"
#include "pgsql/queryevent.h"
#include "pgsql/transaction_tracker.h"
#include "analytics/quantile.h"
#include "support/query_event_double.h"
#include "transport/sender.h"

namespace {

using bf::analytics::quantile::Stream;

// Times a quantile stream, the metrics aggregator and the binary frame encoder, each on input
// built before its loop. The first two replay log-normal latencies drawn here from a fixed seed.
// Their periodic query or tick runs inside the timed loop, so its cost is spread over the single
// inserts or events.
std::vector<double> latencies(std::size_t n) {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(12, 1.2);
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Inserts into a stream that is queried and reset every `range(0)` values, as
// the metrics task does once a second.
void BM_QuantileInsert(benchmark::State& state) {
  const auto values = latencies(1 << 16);
  const auto perSecond = static_cast<std::size_t>(state.range(0));
  // The argument is in thousandths: 10 means 0.01 and 1 means 0.001.
  const double eps = state.range(1) / 1000.0;
  auto s = Stream::NewTargeted({0.99});
  s.setEpsilon(eps);
  std::size_t i = 0, inSecond = 0;
  for (auto _ : state) {
    // The mask wraps the index and works only because the size is a power of two: index 65536 &
    // 65535 is 0 again.
    s.Insert(values[i++ & (values.size() - 1)]);
    if (++inSecond == perSecond) {
      benchmark::DoNotOptimize(s.Query(0.99));
      s.Reset();
      inSecond = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantileInsert)->Args({100, 10})->Args({5000, 10})->Args({100000, 10})->Args({100000, 1});

// Statements as the decoder hands them over: distinct records (the agent
// never sees one twice, so holding one costs a reference count), pgbench's
// TPC-B texts and verbs in the simple protocol, with the texts final (masked)
// as they are when sent. Statement k of a transaction is statements[k % 7]:
// BEGIN, five statements, END.
struct Statement {
  const char* verb;
  const char* text;
};
constexpr Statement kPgbench[7] = {
    {"begin", "BEGIN;"},
    {"update", "UPDATE pgbench_accounts SET abalance = abalance + -4012 WHERE aid = 87234;"},
    {"select", "SELECT abalance FROM pgbench_accounts WHERE aid = 87234;"},
    {"update", "UPDATE pgbench_tellers SET tbalance = tbalance + -4012 WHERE tid = 7;"},
    {"update", "UPDATE pgbench_branches SET bbalance = bbalance + -4012 WHERE bid = 1;"},
    {"insert",
     "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (7, 1, 87234, -4012, CURRENT_TIMESTAMP);"},
    {"end", "END;"},
};

class Statements {
public:
  /// `autocommit`: the five statements between BEGIN and END only.
  explicit Statements(bool autocommit) : autocommit_(autocommit), values_(durations()) {
    const std::string origin = "10.0.0.1:5000", user = "bench", db = "bench_db", app = "pgbench";
    for (std::size_t k = 0; k < ring_.size(); ++k) {
      const Statement& st = kPgbench[shape(k)];
      auto e = std::make_shared<bf::pgsql::QueryEvent>(0, db, origin, user, app, "query", 4242, bf::Time());
      e->verb = st.verb;
      e->text = st.text;
      e->digest = st.text;
      e->affectedRows = 1;
      e->textFinal.store(true, std::memory_order_relaxed);
      ring_[k] = std::move(e);
      ends_[k] = autocommit_ || shape(k) == 6;
    }
  }
  /// Statement `i`'s record (called for i = 0, 1, 2...), its query id, duration and start set; `now`
  /// moves past its end and a 20 us gap.
  const std::shared_ptr<bf::pgsql::QueryEvent>& next(std::size_t i, bf::Time& now) {
    last_ = pos_;
    auto& e = ring_[pos_];
    pos_ = pos_ + 1 == ring_.size() ? 0 : pos_ + 1;
    e->query = i % 100;
    e->duration = static_cast<std::int64_t>(values_[i & (values_.size() - 1)]);
    e->timestamp = now;
    now = now + bf::Duration(e->duration) + bf::Duration(20000);
    return e;
  }
  /// Whether the statement next() gave last ends its transaction.
  bool ends() const { return ends_[last_]; }

private:
  // Made once: a run's instruction count is then that of its events.
  static const std::vector<double>& durations() {
    static const std::vector<double> values = latencies(1 << 12);
    return values;
  }
  std::size_t shape(std::size_t i) const { return autocommit_ ? 1 + i % 5 : i % 7; }

  bool autocommit_;
  const std::vector<double>& values_;
  // A multiple of 7 and of 5: slot i % 140 holds statement i's shape.
  std::array<std::shared_ptr<bf::pgsql::QueryEvent>, 140> ring_;
  std::array<bool, 140> ends_{};
  std::size_t pos_ = 0, last_ = 0;
};

// One event through the metrics task's accounting (six families each), with a
// report every 10000 events over 100 statements; range(0) as range(1) of
// BM_TransactionsOnEvent (the same events).
void BM_MetricsOnEvent(benchmark::State& state) {
  bf::analytics::MetricsAggregator m({}, {});
  Statements statements(state.range(0) != 0);
  std::size_t i = 0;
  std::int64_t second = 0;
  bf::Time now = bf::Time::fromUnix(1700000000);
  for (auto _ : state) {
    m.onEvent(*statements.next(i, now));
    if (++i % 10000 == 0) benchmark::DoNotOptimize(m.onSecondTick(bf::Time::fromUnix(1700000000 + ++second)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsOnEvent)->Arg(0)->Arg(1);

// The transaction accounting of one event, alone and with the metrics task's:
// the decoder's tracker (pgbench's shape: BEGIN, five statements, END), and
// the transaction metrics of every finished transaction, reported each 10000
// events as the transaction task does. range(0) 1 adds the metrics
// accounting of BM_MetricsOnEvent, on the same events; range(1) 1 makes
// every statement a transaction of its own (autocommit).
void BM_TransactionsOnEvent(benchmark::State& state) {
  const bool withMetrics = state.range(0) != 0;
  const bool autocommit = state.range(1) != 0;
  bf::analytics::MetricsAggregator m({}, {});
  auto tm = std::make_shared<bf::analytics::TransactionMetrics>();
  bf::pgsql::TransactionTracker tracker(tm);
  const std::string origin = "10.0.0.1:5000", user = "bench", db = "bench_db", app = "pgbench";
  const bf::pgsql::ConnectionIdentity id{origin, user, db, app, 1};
  Statements statements(autocommit);
  std::size_t i = 0;
  std::int64_t second = 0;
  bf::Time now = bf::Time::fromUnix(1700000000);
  for (auto _ : state) {
    const auto& e = statements.next(i, now);
    if (withMetrics) m.onEvent(*e);
    tracker.onStatement(e);
    tracker.onReady(statements.ends() ? 'I' : 'T', now, id);
    if (++i % 10000 == 0) {
      if (withMetrics) benchmark::DoNotOptimize(m.onSecondTick(bf::Time::fromUnix(1700000000 + ++second)));
      bf::transport::Sample s;
      tm->addSecond(s);
      benchmark::DoNotOptimize(s.GetNumMetrics());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionsOnEvent)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

// The one-second report of `range(0)` statements seen once each: what the
// metrics task spends while its queue fills behind it.
void BM_MetricsReportManyFamilies(benchmark::State& state) {
  bf::analytics::MetricsAggregator m({}, {});
  bf::analytics::testing::TestEvent e;
  e.database = "bench_db";
  e.user = "bench";
  e.origin = "10.0.0.1:5000";
  std::int64_t second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      e.queryId = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL;
      m.onEvent(e);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(m.onSecondTick(bf::Time::fromUnix(1700000000 + ++second)));
  }
}
BENCHMARK(BM_MetricsReportManyFamilies)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_EncodeBinaryFrames(benchmark::State& state) {
  bf::transport::Sample s(42, bf::transport::Ts(1700000000));
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "host.queries.q.%016x.tput", i);
    s.Add(name, i, bf::transport::MetricType::Count);
  }
  const auto obs = s.GetObservations();
  std::vector<std::uint8_t> frame;
  frame.reserve(bf::transport::kPacketFrameCapacity);
  for (auto _ : state) {
    // One iteration encodes the whole list. Each call returns how many observations it took and
    // subspan drops those; a return of 0 would keep the loop from ending.
    std::span<const bf::transport::Observation> rest(obs);
    while (!rest.empty()) rest = rest.subspan(bf::transport::encodeObservationsBinbuf(rest, frame, 508));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeBinaryFrames);

}  // namespace

BENCHMARK_MAIN();
