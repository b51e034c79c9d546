#include "analytics/ratedetector.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/query_metrics.h"
#include "analytics/tagrate.h"
#include "support/query_event_double.h"

namespace bf::analytics {
namespace {

using ratedetector::Detector;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<bf::Time> now = std::make_shared<bf::Time>(bf::Time::fromUnix(0));
  ratedetector::Clock fn() const {
    return [n = now] { return *n; };
  }
  void set(std::int64_t unix) { *now = bf::Time::fromUnix(unix); }
};

// Feeds `perSecond` increments of 1 in every second of [from, to).
void feed(Detector& d, std::int64_t from, std::int64_t to, int perSecond) {
  for (std::int64_t s = from; s < to; ++s) {
    for (int i = 0; i < perSecond; ++i) d.Inc(1, bf::Time::fromUnix(s));
  }
}

TEST(RateDetector, HighRateNeedsThreeHighBucketsWhateverTheStartOffset) {
  // 12 a second with threshold 10, started at several places inside a
  // 90-second bucket: the first bucket change gives an average of 12, the
  // fourth (270 to 360 s in) turns HighRate on; before that Rate says 9.
  for (std::int64_t offset : {0, 1, 45, 89}) {
    SCOPED_TRACE(offset);
    FakeClock clock;
    const std::int64_t start = 900 + offset;
    clock.set(start);
    auto d = Detector::New(10, clock.fn());
    int changes = 0;
    std::int64_t highAt = -1;
    for (std::int64_t s = start; s <= start + 360 && highAt < 0; ++s) {
      feed(d, s, s + 1, 12);
      if (s != start && s % 90 == 0) {
        ++changes;
        if (changes == 1) {
          EXPECT_EQ(d.previousAvgRate(), 12);
        }
      }
      if (d.HighRate()) {
        highAt = s - start;
        EXPECT_EQ(changes, 4);
        EXPECT_EQ(d.iterationsOverThreshold(), 3);
        EXPECT_EQ(d.decay(), 0);
        EXPECT_EQ(d.Rate(), 12);
      } else if (changes >= 1) {
        EXPECT_EQ(d.Rate(), 9);
      }
    }
    EXPECT_GE(highAt, 271);
    EXPECT_LE(highAt, 360);
  }
}

TEST(RateDetector, AverageIsOverSecondsWithIncrements) {
  FakeClock clock;
  auto d = Detector::New(10, clock.fn());
  // 10 busy seconds of 12 in a bucket otherwise idle: the bucket's rate is 12.
  feed(d, 900, 910, 12);
  d.Inc(0, bf::Time::fromUnix(990));
  EXPECT_EQ(d.previousAvgRate(), 12);
  EXPECT_EQ(d.String(), "12.00\t12.00\t0\tfalse");
  // A bucket without any increment closes at 0.
  d.Inc(1, bf::Time::fromUnix(1170));
  EXPECT_EQ(d.previousAvgRate(), 0);
}

TEST(RateDetector, TwoHighBucketsAndHysteresis) {
  struct Case {
    const char* name;
    std::vector<int> perBucket;  // increments per second, one entry per 90-second bucket
    bool high;
  };
  const Case cases[] = {
      // Two high buckets, then quiet: never high.
      {"two_high_buckets", {12, 12, 2, 2, 2, 2}, false},
      // Four full high buckets and the start of a fifth.
      {"stays_high", {12, 12, 12, 12, 12}, true},
      // A sharp drop ends the verdict at the next bucket change although
      // the bucket before was still high.
      {"sharp_drop", {12, 12, 12, 12, 5, 5}, false},
      // Just at the threshold counts as high.
      {"at_threshold", {10, 10, 10, 10, 10}, true},
      {"below_threshold", {9, 9, 9, 9, 9, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    clock.set(900);
    auto d = Detector::New(10, clock.fn());
    std::int64_t s = 900;
    for (int rate : c.perBucket) {
      feed(d, s, s + 90, rate);
      s += 90;
    }
    d.Inc(0, bf::Time::fromUnix(s));  // close the last bucket
    EXPECT_EQ(d.HighRate(), c.high) << d.String();
  }
}

TEST(RateDetector, DecayAcrossTheWayDown) {
  FakeClock clock;
  clock.set(900);
  auto d = Detector::New(10, clock.fn());
  feed(d, 900, 900 + 4 * 90, 12);
  d.Inc(0, bf::Time::fromUnix(900 + 4 * 90));
  ASSERT_TRUE(d.HighRate());
  // 11.6 per second: a drop of 0.4 keeps the verdict.
  for (std::int64_t s = 1260; s < 1350; ++s) d.Inc(s % 5 < 3 ? 12 : 11, bf::Time::fromUnix(s));
  d.Inc(0, bf::Time::fromUnix(1350));
  EXPECT_NEAR(d.decay(), -0.4, 1e-9);
  EXPECT_TRUE(d.HighRate());
  // 9 per second: the last bucket was high, so the count grows, but the
  // drop of 2.6 ends the verdict; Rate reports the real average again.
  feed(d, 1350, 1440, 9);
  d.Inc(0, bf::Time::fromUnix(1440));
  EXPECT_EQ(d.iterationsOverThreshold(), 5);
  EXPECT_FALSE(d.HighRate());
  EXPECT_EQ(d.Rate(), 9);
  EXPECT_EQ(d.String(), "9.00\t-2.60\t5\tfalse");
}

TEST(RateDetector, PrimedAfterThreeOrSixMinutes) {
  struct Case {
    const char* name;
    int rate;
    std::int64_t notPrimedAt, primedAt;
  };
  const Case cases[] = {
      {"quiet", 2, 179, 180},
      {"high_buckets_wait_longer", 12, 359, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    clock.set(900);
    auto d = Detector::New(10, clock.fn());
    EXPECT_FALSE(d.Primed());
    feed(d, 900, 900 + 270, c.rate);
    clock.set(900 + c.notPrimedAt);
    EXPECT_FALSE(d.Primed());
    clock.set(900 + c.primedAt);
    EXPECT_TRUE(d.Primed());
  }
}

TEST(TagRate, Crc64IsTheXzCrc) {
  EXPECT_EQ(tagrate::Crc64("123456789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(tagrate::Crc64(""), 0u);
  EXPECT_EQ(tagrate::TagKey("app", "web"), tagrate::Crc64("app=web"));
}

TEST(TagRate, PairCountsOncePerWindow) {
  FakeClock clock;
  auto d = tagrate::Detector::NewDetector(7500, 60, 10, clock.fn()).value();
  EXPECT_GE(d->sketch().capacity(), 7500u);
  EXPECT_LT(d->sketch().capacity(), 7600u);
  // A 10-second window keeps the sightings inside one 90-second bucket.
  auto w = tagrate::Detector::NewDetector(7500, 10, 10, clock.fn()).value();
  auto at = [](std::uint32_t s) { return transport::Ts(1080 + s); };
  w->AddTag("app", "web", at(0));
  w->AddTag("app", "web", at(5));
  w->AddTag("app", "web", at(14));  // 9 s after the last sighting
  EXPECT_EQ(w->rateDetector().currentValue(), 1);
  w->AddTag("app", "web", at(24));  // 10 s after: new again
  EXPECT_EQ(w->rateDetector().currentValue(), 2);
  w->AddTag("app", "api", at(25));  // another value is another pair
  w->AddTag("app", "web", at(25));  // seen a second ago
  EXPECT_EQ(w->rateDetector().currentValue(), 3);
  // Sized by 2 x rate x window when that is larger.
  auto big = tagrate::Detector::NewDetector(10, 60, 100, clock.fn()).value();
  EXPECT_GE(big->sketch().capacity(), 12000u);
  EXPECT_LT(big->sketch().capacity(), 12100u);
}

TEST(TagRate, PairWhoseCellsWereOverwrittenCountsAsNew) {
  FakeClock clock;
  // The smallest sketch: rows of 2, 3, 5, ... 17 cells.
  auto d = tagrate::Detector::NewDetector(1, 60, 0.001, clock.fn()).value();
  ASSERT_EQ(d->sketch().moduli().back(), 17u);
  d->AddTag("req", "first", transport::Ts(1000));
  // Enough other pairs to take every cell of the first one.
  for (int i = 0; i < 300; ++i) d->AddTag("req", "v" + std::to_string(i), transport::Ts(1001));
  const double before = d->rateDetector().currentValue();
  const auto upperBefore = d->sketch().usedUpper();
  d->AddTag("req", "first", transport::Ts(1002));
  EXPECT_EQ(d->rateDetector().currentValue(), before + 1);
  EXPECT_EQ(d->sketch().usedUpper(), upperBefore + 1);  // a collision, not a sure miss
}

// The real detector in the metrics task: one new value of the tag "req" per
// event at 150 events a second for six simulated minutes gets "req"
// blacklisted and announced; a tag with few values is left alone.
TEST(TagRate, UniqueTagValuesGetTheirTagBlacklisted) {
  FakeClock clock;
  const std::int64_t t0 = 1700000000;
  clock.set(t0);
  std::vector<std::string> blacklisted;
  std::vector<HighTagRateEvent> events;
  MetricsHooks hooks;
  hooks.newTagRateDetector = tagrate::Factory(clock.fn());
  hooks.blacklistTag = [&](std::string_view n) { blacklisted.emplace_back(n); };
  hooks.sendHighTagRateEvent = [&](const HighTagRateEvent& ev) {
    events.push_back(ev);
    return Status{};
  };
  MetricsAggregator m({.hostId = 5}, hooks, bf::Time::fromUnix(t0));
  testing::TestEvent e;
  int n = 0;
  std::int64_t blacklistedAt = -1;
  for (std::int64_t s = 0; s < 6 * 60 && blacklisted.empty(); ++s) {
    for (int i = 0; i < 150; ++i) {
      e.tags = {{"req", "r" + std::to_string(n++)}, {"app", i % 2 ? "web" : "api"}};
      m.onEvent(e);
    }
    clock.set(t0 + s + 1);
    (void)m.onSecondTick(bf::Time::fromUnix(t0 + s + 1));
    if (!blacklisted.empty()) blacklistedAt = s;
  }
  ASSERT_EQ(blacklisted, std::vector<std::string>{"req"});
  EXPECT_GE(blacklistedAt, 270 - 90);
  EXPECT_TRUE(m.tagMetricsOn());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_EQ(events[0].Host, 5u);
  EXPECT_EQ(events[0].Message,
            "High distinct tag rate detected for \"req\". Tag metrics disabled for that particular tag.");
}

}  // namespace
}  // namespace bf::analytics
