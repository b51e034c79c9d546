// Costs on the sample path: the standard filter chain per event, the
// last-seen sketch, and the event fan-out's throughput.

#include <thread>

#include <benchmark/benchmark.h>

#include "analytics/fanout.h"
#include "analytics/filter.h"
#include "analytics/filters.h"
#include "analytics/lastseen32.h"
#include "support/query_event_double.h"

namespace bf::analytics {
namespace {

FilterChain standardChain() {
  return NewFilterChain({
      std::make_shared<EligibleFilter>(),
      std::make_shared<LongRunningFilter>(1.0),
      *ProbabilityFilter::New(360, 7500),
      std::make_shared<ErrorFilter>(),
      *LimitFilter::New(120),
      DebugQueriesFilter::New({}),
      std::make_shared<DropUnsampledFilter>(),
      *PatternFilter::New("", "password"),
  });
}

// One event through the standard chain; `range(0)` distinct statements.
void BM_FilterChainCheck(benchmark::State& state) {
  auto chain = standardChain();
  testing::FakeEvent ev;
  const auto ids = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t i = 0;
  Time now = Time::fromUnix(1700000000);
  for (auto _ : state) {
    ev.queryId = 0x9e3779b97f4a7c15ULL * (1 + i % ids);
    if (++i % 1000 == 0) now = now + kSecond;
    benchmark::DoNotOptimize(chain.Check(now, ev));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterChainCheck)->Arg(10)->Arg(10000);

void BM_SketchLookupUpdate(benchmark::State& state) {
  auto s = *lastseen32::Sketch::NewSketch(7500);
  std::uint64_t k = 0;
  for (auto _ : state) {
    k += 0x9e3779b97f4a7c15ULL;
    benchmark::DoNotOptimize(s.Lookup(k));
    s.Update(k, 1700000000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SketchLookupUpdate);

// Events per second through a fan-out with one lossless and one lossy output.
void BM_FanOutThroughput(benchmark::State& state) {
  constexpr int kEvents = 100000;
  auto ev = std::make_shared<testing::FakeEvent>();
  for (auto _ : state) {
    auto in = std::make_shared<query::QueryEventQueue>(1024);
    auto outs = FanOut(in, 1024, 1, 1);
    const auto drain = [](query::EventSpanQueue& q) {
      std::vector<query::EventSpan> batch;
      while (q.recvBatch(batch)) {
      }
    };
    std::thread a([&] { drain(*outs[0]); });
    std::thread b([&] { drain(*outs[1]); });
    for (int i = 0; i < kEvents; ++i) (void)in->send(ev);
    in->close();
    a.join();
    b.join();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_FanOutThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bf::analytics

BENCHMARK_MAIN();
