// The metrics endpoint's costs: accounting one query event (the consumer's
// step, lock included) and rendering one scrape at 500 statements.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/query_event_double.h"
#include "exporter/endpoint.h"
#include "support/alloc_counter.h"

namespace {

using bf::analytics::testing::TestEvent;

// `distinct` statements over 4 databases and 3 users; a table of `range(1)`.
std::vector<TestEvent> events(std::size_t distinct) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> latency(12, 1.2);
  std::vector<TestEvent> v(4096);
  const char* dbs[] = {"shop", "billing", "auth", "reports"};
  const char* users[] = {"app", "batch", "admin"};
  for (auto& e : v) {
    const std::uint64_t id = rng() % distinct;
    e.queryId = 0x9e3779b97f4a7c15ULL * (id + 1);
    e.database = dbs[id % 4];
    e.user = users[id % 3];
    e.verb = id % 5 == 0 ? "update" : "select";
    e.digest = "select a, b, c from t" + std::to_string(id) + " where id = ?";
    e.duration = bf::Duration(static_cast<std::int64_t>(latency(rng)));
    e.affectedRows = id % 10;
  }
  return v;
}

void BM_AccountEvent(benchmark::State& state) {
  const auto evs = events(static_cast<std::size_t>(state.range(0)));
  auto ep = bf::exporter::MetricsEndpoint::Start({"127.0.0.1", 0}, static_cast<std::size_t>(state.range(1)));
  if (!ep) {
    state.SkipWithError("cannot start the endpoint");
    return;
  }
  std::vector<TestEvent> mutableEvs = evs;
  for (auto& e : mutableEvs) (*ep)->account(e);  // warm: every key seen once
  std::size_t i = 0;
  const auto allocsBefore = bf::bench::AllocationCount();
  for (auto _ : state) (*ep)->account(mutableEvs[i++ & 4095]);
  state.counters["allocs/event"] = benchmark::Counter(
      static_cast<double>(bf::bench::AllocationCount() - allocsBefore) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
// 400 statements in a table of 500 (steady); 5,000 statements in a table of
// 500 (constant eviction, the worst case).
BENCHMARK(BM_AccountEvent)->Args({400, 500})->Args({5000, 500});

void BM_Scrape(benchmark::State& state) {
  auto ep = bf::exporter::MetricsEndpoint::Start({"127.0.0.1", 0}, 500);
  if (!ep) {
    state.SkipWithError("cannot start the endpoint");
    return;
  }
  auto evs = events(500);
  for (int round = 0; round < 20; ++round) {
    for (auto& e : evs) (*ep)->account(e);
  }
  const std::string accept = state.range(0) ? "application/openmetrics-text;version=1.0.0" : "";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = (*ep)->render(accept, nullptr);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
