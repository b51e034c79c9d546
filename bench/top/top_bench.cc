// Cost of counting one query event in the top-queries aggregate: a pgbench
// mix of statements with latencies spread over two decades, time moving on
// 10 us per event. Reports events/s and heap allocations per event once the
// statements and their periods exist.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/query_event_double.h"
#include "support/alloc_counter.h"
#include "top/statement_stats.h"

namespace {

using bf::analytics::testing::FakeEvent;

std::vector<FakeEvent> pgbenchMix(std::size_t n) {
  std::mt19937 rng(11);
  std::lognormal_distribution<double> us(std::log(250.0), 0.8);
  std::vector<FakeEvent> out(n);
  const bf::Time start = bf::Time() + 1'765'000'000 * bf::kSecond;
  for (std::size_t i = 0; i < n; ++i) {
    FakeEvent& e = out[i];
    e.queryId = 1 + i % 7;
    e.digest = "update pgbench_accounts set abalance=abalance + ? where aid=?";
    e.user = "md5user";
    e.database = "benchdb";
    e.applicationName = "pgbench";
    e.affectedRows = 1;
    e.duration = static_cast<std::int64_t>(us(rng) * 1000) * bf::kNanosecond;
    e.timestamp = start + static_cast<std::int64_t>(i) * 10 * bf::kMicrosecond;
  }
  return out;
}

void BM_AddEvent(benchmark::State& state) {
  auto events = pgbenchMix(1 << 16);
  bf::top::QueryAggregate agg;
  for (auto& e : events) agg.add(e);  // the statements, their bins and periods exist
  std::size_t i = 0;
  std::uint64_t allocs = 0, counted = 0;
  for (auto _ : state) {
    const std::uint64_t before = bf::bench::AllocationCount();
    agg.add(events[i]);
    allocs += bf::bench::AllocationCount() - before;
    ++counted;
    if (++i == events.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(counted));
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(counted);
}
BENCHMARK(BM_AddEvent);

}  // namespace

BENCHMARK_MAIN();
