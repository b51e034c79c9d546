#include "analytics/quantile.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bf::analytics::quantile {
namespace {

TEST(QuantileStream, SmallSetsAnswerExactlyFromTheBuffer) {
  auto s = Stream::NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Query(0.5), 0);

  // Inserted out of order: the buffer is sorted on demand.
  for (int v = 100; v >= 1; --v) {
    s.Insert(v);
  }
  EXPECT_EQ(s.Query(0.99), 99);  // index int(100*0.99)-1 = 98
  EXPECT_EQ(s.Query(0.5), 50);
  EXPECT_EQ(s.Query(0.001), 1);  // index 0 stays 0
  EXPECT_EQ(s.summarySize(), 0u);

  auto one = Stream::NewTargeted({0.99});
  one.Insert(42.5);
  for (double q : {0.0, 0.01, 0.5, 0.99, 1.0}) EXPECT_EQ(one.Query(q), 42.5) << q;
}

TEST(QuantileStream, FlushesAndCompressesEveryFiveHundredInserts) {
  auto s = Stream::NewTargeted({0.99});
  for (int v = 1; v <= 499; ++v) s.Insert(v);
  EXPECT_EQ(s.summarySize(), 0u);
  EXPECT_EQ(s.bufferSize(), 499u);
  s.Insert(500);
  EXPECT_EQ(s.bufferSize(), 0u);
  EXPECT_EQ(s.merged(), 500);
  // Compression merged most of the low ranks away.
  EXPECT_LT(s.summarySize(), 500u);
  for (int v = 501; v <= 1000; ++v) s.Insert(v);
  EXPECT_EQ(s.merged(), 1000);
  EXPECT_EQ(s.bufferSize(), 0u);
  const double p99 = s.Query(0.99);
  EXPECT_GE(p99, 980);
  EXPECT_LE(p99, 1000);

  // The summary stays sorted and its widths add up to the observations merged.
  const Samples sum = s.summary();
  double width = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    width += sum[i].Width;
    if (i > 0) {
      EXPECT_LE(sum[i - 1].Value, sum[i].Value);
    }
  }
  EXPECT_EQ(width, 1000);

  // After a reset the next answers come from the buffer again.
  s.Reset();
  EXPECT_EQ(s.merged(), 0);
  EXPECT_EQ(s.Query(0.99), 0);
  for (int v = 1; v <= 100; ++v) s.Insert(v * 10);
  EXPECT_EQ(s.Query(0.99), 990);
}

TEST(QuantileStream, QueryMergesTheBufferWithoutCompressing) {
  auto s = Stream::NewTargeted({0.99});
  for (int v = 1; v <= 600; ++v) s.Insert(v);
  EXPECT_EQ(s.bufferSize(), 100u);
  const double p99 = s.Query(0.99);
  EXPECT_EQ(s.bufferSize(), 0u);
  EXPECT_EQ(s.merged(), 600);
  EXPECT_GE(p99, 588);
  EXPECT_LE(p99, 600);
}

// Exact rank interval [lo, hi] (1-based) that the value v occupies in sorted data.
std::pair<double, double> rankOf(const std::vector<double>& sorted, double v) {
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return {static_cast<double>(lo + 1), static_cast<double>(hi)};
}

struct Sequence {
  std::string name;
  std::vector<double> values;
};

std::vector<Sequence> sequences(std::size_t n) {
  std::mt19937_64 rng(20261214);
  std::vector<Sequence> out;
  std::uniform_real_distribution<double> uni(0, 1e6);
  std::vector<double> v(n);
  for (auto& x : v) x = uni(rng);
  out.push_back({"uniform", v});
  std::lognormal_distribution<double> logn(11, 1.5);
  for (auto& x : v) x = logn(rng);
  out.push_back({"lognormal", v});
  // Pareto-like heavy tail: a few values are many orders of magnitude larger.
  std::uniform_real_distribution<double> u01(1e-9, 1);
  for (auto& x : v) x = 1000 / std::pow(u01(rng), 1.2);
  out.push_back({"heavy_tail", v});
  std::vector<double> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = static_cast<double>(i + 1) * 3;
  out.push_back({"sorted", sorted});
  std::reverse(sorted.begin(), sorted.end());
  out.push_back({"reversed", sorted});
  out.push_back({"constant", std::vector<double>(n, 777)});
  // Few distinct values, so long runs of equal elements.
  std::uniform_int_distribution<int> few(1, 5);
  for (auto& x : v) x = few(rng) * 1000;
  out.push_back({"five_values", v});
  // Alternating small and huge values.
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2) ? 1e9 + static_cast<double>(i) : static_cast<double>(i);
  out.push_back({"zigzag", v});
  return out;
}

TEST(QuantileStream, StaysWithinItsRankErrorOnRandomAndAdversarialInput) {
  // 800 and 999 leave part of a batch in the buffer, so the query merges it
  // into a summary of one earlier batch: where a busy statement's p99 comes from.
  for (const std::size_t n : {499u, 500u, 800u, 999u, 1500u, 10000u, 100000u}) {
    for (const auto& seq : sequences(n)) {
      for (const double eps : {0.01, 0.001}) {
        if (n > 10000 && eps < 0.01) continue;  // keeps the test fast; 10000 already shows the bound
        SCOPED_TRACE(seq.name + " n=" + std::to_string(n) + " eps=" + std::to_string(eps));
        auto s = Stream::NewTargeted({0.99});
        s.setEpsilon(eps);
        for (double x : seq.values) s.Insert(x);
        std::vector<double> sorted = seq.values;
        std::sort(sorted.begin(), sorted.end());
        const double got = s.Query(0.99);
        const auto [lo, hi] = rankOf(sorted, got);
        ASSERT_LE(lo, hi) << "answer " << got << " is not one of the inserted values";
        const double want = 0.99 * static_cast<double>(n);
        // Around rank 0.99n the invariant allows 2*eps*n of width plus delta,
        // and the query looks up to half of that beyond the target rank;
        // rounding adds up to two ranks.
        const double bound = 3 * eps * static_cast<double>(n) + 2;
        EXPECT_LE(lo - want, bound) << "rank " << lo << " vs " << want;
        EXPECT_LE(want - hi, bound) << "rank " << hi << " vs " << want;
        // The summary keeps far fewer elements than observations.
        if (n >= 10000) {
          EXPECT_LT(s.summarySize(), n / (eps >= 0.01 ? 10 : 2));
        }
      }
    }
  }
}

TEST(QuantileStream, SeveralTargets) {
  auto s = Stream::NewTargeted({0.5, 0.9, 0.99});
  const int n = 20000;
  for (int i = 0; i < n; ++i) s.Insert((i * 7919) % n);  // a permutation of 0..n-1
  for (const double q : {0.5, 0.9, 0.99}) {
    const double got = s.Query(q);
    EXPECT_NEAR(got, q * n, 0.01 * n + 1) << q;
  }
}

TEST(QuantileStream, SummaryJsonWritesNumbersAsStrings) {
  Samples xs{{2.5, 1, 0}, {1, 3, 2}};
  Sort(xs);
  EXPECT_EQ(xs[0].Value, 1);
  EXPECT_EQ(ToJson(xs), R"([{"Delta":"2","Value":"1","Width":"3"},{"Delta":"0","Value":"2.5","Width":"1"}])");
}

}  // namespace
}  // namespace bf::analytics::quantile
