// Quantile stream inserts, per-event metrics accounting and frame encoding.

#include <random>

#include <benchmark/benchmark.h>

#include "analytics/dbagent.h"
#include "analytics/quantile.h"
#include "transport/aggregator.h"

namespace {

using bf::analytics::quantile::Stream;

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
  const double eps = state.range(1) / 1000.0;
  auto s = Stream::NewTargeted({0.99});
  s.setEpsilon(eps);
  std::size_t i = 0, inSecond = 0;
  for (auto _ : state) {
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

struct Event final : bf::query::QueryEvent {
  std::string action = "execute", empty, db = "bench_db", user = "bench", origin = "10.0.0.1:5000", verb = "select",
              text = "select 1", digest = "select ?";
  std::vector<bf::digest::Tag> tags;
  std::uint64_t id = 1;
  bf::Duration d = 150 * bf::kMicrosecond;
  const std::string& Action() const override { return action; }
  std::uint64_t AffectedRows() const override { return 1; }
  const std::string& ApplicationName() const override { return empty; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return {}; }
  const std::string& Database() const override { return db; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  bf::Duration Duration() const override { return d; }
  const std::string& Error() const override { return empty; }
  std::uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  bf::Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  std::uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<bf::digest::Tag>& Tags() const override { return tags; }
  const std::string& Text() override { return text; }
  const std::string& TextEmptyReason() const override { return empty; }
  bool TextIsEmpty() const override { return false; }
  bf::Time Timestamp() const override { return {}; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  std::uint32_t Warnings() const override { return 0; }
};

// One event through the metrics task's accounting (six families each), with a
// report every 10000 events over 100 statements.
void BM_MetricsOnEvent(benchmark::State& state) {
  bf::analytics::MetricsAggregator m({}, {});
  const auto values = latencies(1 << 12);
  Event e;
  std::size_t i = 0;
  std::int64_t second = 0;
  for (auto _ : state) {
    e.id = i % 100;
    e.d = bf::Duration(static_cast<std::int64_t>(values[i & (values.size() - 1)]));
    m.onEvent(e);
    if (++i % 10000 == 0) benchmark::DoNotOptimize(m.onSecondTick(bf::Time::fromUnix(1700000000 + ++second)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsOnEvent);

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
    std::span<const bf::transport::Observation> rest(obs);
    while (!rest.empty()) rest = rest.subspan(bf::transport::encodeObservationsBinbuf(rest, frame, 508));
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(obs.size()));
}
BENCHMARK(BM_EncodeBinaryFrames);

}  // namespace

BENCHMARK_MAIN();
