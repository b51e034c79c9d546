#include "analytics/lastseen.h"

#include <gtest/gtest.h>

#include "analytics/lastseen32.h"
#include "analytics/lastseen32p.h"

namespace bf::analytics {
namespace {

bool isPrime(std::uint32_t v) {
  if (v < 2) return false;
  for (std::uint32_t d = 2; d * d <= v; ++d) {
    if (v % d == 0) return false;
  }
  return true;
}

TEST(LastSeenTest, PrimesFrom) {
  struct Case {
    std::uint32_t start;
    std::size_t n;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {0, 4, {2, 3, 5, 7}},  {2, 2, {2, 3}}, {3, 2, {3, 5}},
      {14, 3, {17, 19, 23}}, {17, 1, {17}},  {1498097, 5, {1498097}},  // the largest prime of the table
      {1498098, 3, {}},      {100, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(lastseen::GetPrimesFrom(c.start, c.n), c.want);
  }
  // A long run agrees with trial division: ascending, all prime, none skipped.
  auto run = lastseen::GetPrimesFrom(1400000, 2000);
  ASSERT_EQ(run.size(), 2000u);
  std::uint32_t prev = 1399999;
  for (auto p : run) {
    ASSERT_TRUE(isPrime(p)) << p;
    for (auto v = prev + 1; v < p; ++v) ASSERT_FALSE(isPrime(v)) << v;
    prev = p;
  }
}

TEST(LastSeenTest, RowSizesFollowCapacity) {
  EXPECT_EQ(lastseen::RowStart(7500), 10715u);
  EXPECT_EQ(lastseen::RowStart(120), 172u);
  EXPECT_EQ(lastseen::RowStart(128), 183u);
  auto s = lastseen32::Sketch::NewSketch(7500);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->moduli(), lastseen::GetPrimesFrom(10715, 7));
  EXPECT_EQ(s->moduli().front(), 10723u);

  auto tooBig = lastseen32::Sketch::NewSketch(2000000);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().text(), "NewSketch unsupported size");
  // Just below the limit of the table: still seven primes.
  EXPECT_TRUE(lastseen32::Sketch::NewSketch(1048000).ok());
}

TEST(LastSeenTest, SketchOperations) {
  auto r = lastseen32::Sketch::NewSketch(128);
  ASSERT_TRUE(r.ok());
  auto& s = *r;
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 100));
  EXPECT_EQ(s.Lookup(42), 100u);
  EXPECT_TRUE(s.Update(42, 200));
  EXPECT_EQ(s.Lookup(42), 200u);

  // A key that shares all seven cells looks seen; Lookup gives the smallest cell.
  std::uint64_t all = 1;
  for (auto p : s.moduli()) all *= p;
  EXPECT_EQ(s.Lookup(42 + all), 200u);
  EXPECT_TRUE(s.Update(42 + all, 150));
  EXPECT_EQ(s.Lookup(42), 150u);

  // LookupAndUpdate counts empty cells as 0 and sets every cell.
  EXPECT_EQ(s.LookupAndUpdate(7, 300), 0u);
  EXPECT_EQ(s.LookupAndUpdate(7, 400), 300u);
  EXPECT_EQ(s.Lookup(7), 400u);
  // Keys differing only above 32 bits still land in their own cells.
  EXPECT_EQ(s.Lookup(7 + (std::uint64_t{1} << 40)), 0u);

  s.Reset();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_EQ(s.Lookup(7), 0u);
}

TEST(LastSeenTest, SketchString) {
  auto s = lastseen32::Sketch::NewSketch(1);  // rows from 2 upwards
  ASSERT_TRUE(s.ok());
  s->Update(3, 9);
  EXPECT_EQ(s->String(),
            "Modulus 2: [0 9]\n"
            "Modulus 3: [9 0 0]\n"
            "Modulus 5: [0 0 0 9 0]\n"
            "Modulus 7: [0 0 0 9 0 0 0]\n"
            "Modulus 11: [0 0 0 9 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace bf::analytics

namespace bf::analytics {
namespace {

TEST(LastSeenTest, CollisionDetectingSketch) {
  auto r = lastseen32p::Sketch::NewSketch(128);
  ASSERT_TRUE(r.ok());
  auto& s = *r;
  EXPECT_EQ(s.moduli().front(), 191u);
  EXPECT_EQ(s.capacity(), 134u);
  using lastseen32p::MaybeSeen;
  using lastseen32p::NotSeen;
  using lastseen32p::Seen;
  using P = std::pair<std::uint32_t, lastseen32p::SeenCertainty>;
  EXPECT_EQ(s.LookupAndUpdate(42, 0), P(0, NotSeen));
  EXPECT_EQ(s.LookupAndUpdate(42, 100), P(1, Seen)) << "the first value 0 is stored as 1";
  EXPECT_EQ(s.LookupAndUpdate(42, 50), P(100, Seen));
  EXPECT_EQ(s.LookupAndUpdate(42, 120), P(100, Seen)) << "50 was raised to the largest value so far";
  // A key sharing every cell but not the low 32 bits: all taken, none its own.
  std::uint64_t all = 1;
  for (auto p : s.moduli()) all *= p;
  const std::uint64_t twin = 42 + all;
  ASSERT_NE(static_cast<std::uint32_t>(twin), 42u);
  EXPECT_EQ(s.LookupAndUpdate(twin, 130), P(120, MaybeSeen));
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 2u);
  s.Reset();
  EXPECT_EQ(s.LookupAndUpdate(42, 5), P(0, NotSeen));
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_FALSE(lastseen32p::Sketch::NewSketch(2000000).ok());
}

}  // namespace
}  // namespace bf::analytics
