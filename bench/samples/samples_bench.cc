// The sample/digest task's work per event beside the metrics task's, and the
// password mask's cost on statements that set no password.

#include <deque>
#include <string>

#include <benchmark/benchmark.h>

#include "analytics/query_metrics.h"
#include "digest/password_mask.h"
#include "samples/sample_stats.h"
#include "support/alloc_counter.h"
#include "support/query_event_double.h"

namespace {

using bf::analytics::testing::TestEvent;

TestEvent benchEvent() {
  TestEvent e;
  e.action = "execute";
  e.database = "bench_db";
  e.user = "bench";
  e.origin = "10.0.0.1:5000";
  e.text = "SELECT abalance FROM pgbench_accounts WHERE aid = 4711";
  e.digest = "select abalance from pgbench_accounts where aid = ?";
  e.timestamp = bf::Time::fromUnix(1700000000);
  return e;
}

// One event through the sample/digest task: the standard chain with its
// defaults, 100 statements whose digests are known after their first run, and
// the states and samples taken away as their consumers would.
void BM_SampleStatsOnEvent(benchmark::State& state) {
  bf::Channel<bf::Time> ticks(1);
  bf::samples::DigestQueue::Options dqo;
  auto digests = bf::samples::DigestQueue::New(
      dqo, [](const std::vector<bf::api::Query>&) { return bf::Status(); }, ticks, {}, {},
      [](const std::string&, const std::string&) {});
  bf::samples::SampleQueue samples(102);
  bf::samples::StateQueue states(500);
  std::int64_t second = 1700000000;
  bf::samples::SampleStatsIo io;
  io.digests = digests.get();
  io.samples = &samples;
  io.states = &states;
  io.now = [&second] { return bf::Time::fromUnix(second); };
  auto chain = bf::samples::StandardChain({});
  if (!chain) {
    state.SkipWithError("chain");
    return;
  }
  bf::samples::SampleStatsProcessor p(std::move(*chain), {}, io);
  TestEvent e = benchEvent();
  std::deque<bf::samples::SampleDigestState> takenStates;
  std::deque<bf::api::QuerySample> takenSamples;
  std::uint64_t i = 0, allocs = 0;
  for (auto _ : state) {
    e.queryId = 1 + i % 100;
    const std::uint64_t before = bf::bench::AllocationCount();
    p.Process(e);
    allocs += bf::bench::AllocationCount() - before;
    if (++i % 256 == 0) {
      states.tryRecvAll(takenStates);
      samples.tryRecvAll(takenSamples);
      takenStates.clear();
      takenSamples.clear();
    }
    if (i % 10000 == 0) ++second;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SampleStatsOnEvent);

// The metrics task's accounting of the same events, for comparison.
void BM_MetricsOnEvent(benchmark::State& state) {
  bf::analytics::MetricsAggregator m({}, {});
  TestEvent e = benchEvent();
  std::uint64_t i = 0, allocs = 0;
  std::int64_t second = 0;
  for (auto _ : state) {
    e.queryId = 1 + i % 100;
    e.duration = bf::Duration(static_cast<std::int64_t>(100000 + (i * 7919) % 900000));
    const std::uint64_t before = bf::bench::AllocationCount();
    m.onEvent(e);
    allocs += bf::bench::AllocationCount() - before;
    if (++i % 10000 == 0) benchmark::DoNotOptimize(m.onSecondTick(bf::Time::fromUnix(1700000000 + ++second)));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MetricsOnEvent);

// The mask on texts that set no password: one scan, nothing changed.
void BM_MaskPasswordsUntouched(benchmark::State& state) {
  std::string text = state.range(0) == 0 ? "SELECT abalance FROM pgbench_accounts WHERE aid = 4711"
                                         : "UPDATE pgbench_accounts SET abalance = abalance + -4711 WHERE aid = 81234; "
                                           "SELECT abalance FROM pgbench_accounts WHERE aid = 81234; "
                                           "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES "
                                           "(7, 1, 81234, -4711, CURRENT_TIMESTAMP);";
  for (auto _ : state) benchmark::DoNotOptimize(bf::digest::MaskPasswords(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskPasswordsUntouched)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
