#include "samples/tracking.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "transport/socket_helpers.h"

namespace bf::samples {
namespace {

using transport::MetricType;
using transport::Sample;
using S = SampleDigestState;

const std::int64_t kT0 = 1700000000;

struct FakeClock {
  std::shared_ptr<bf::Time> now = std::make_shared<bf::Time>(bf::Time::fromUnix(kT0));
  analytics::ratedetector::Clock fn() const {
    return [n = now] { return *n; };
  }
  void set(std::int64_t unix) { *now = bf::Time::fromUnix(unix); }
};

// A digest level with `steps` steps to climb.
struct FakeLevel : digest::LevelController {
  int steps = 1;
  int increases = 0;
  bool Increase() override {
    if (increases >= steps) return false;
    ++increases;
    return true;
  }
  void Reset() override { increases = 0; }
};

// The nine accounting points of a sample, without the agent prefix.
std::map<std::string, std::pair<double, MetricType>> points(const Sample& s) {
  std::map<std::string, std::pair<double, MetricType>> out;
  const std::string prefix = "agents.bf_pgsql_query.";
  for (const auto& [name, sp] : s.Points()) {
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    out[name.substr(prefix.size())] = {sp.Value, sp.Type};
  }
  return out;
}

TEST(TrackSamplesDigests, CountsEachStateAsARunningTotal) {
  FakeClock clock;
  FakeLevel level;
  SampleDigestTracker t({.hostId = 77}, {.clock = clock.fn(), .level = &level});
  // State value -> how many arrive before the first tick.
  const int first[kSampleDigestStates] = {5, 1, 2, 3, 4, 6, 9, 8};
  for (int v = 0; v < kSampleDigestStates; ++v) {
    for (int i = 0; i < first[v]; ++i) t.onState(static_cast<S>(v));
  }
  {
    testing::LogCapture log;
    t.onState(static_cast<S>(8));
    EXPECT_TRUE(log.contains("Unknown Sample status sent to TrackSamplesDigests 8")) << log.text();
  }
  auto s = t.onTick(bf::Time::fromUnix(kT0 + 1, 400000000));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 77u);
  EXPECT_EQ(s->Timestamp.seconds(), static_cast<std::uint32_t>(kT0 + 1));
  const std::map<std::string, std::pair<double, MetricType>> want = {
      {"samples_sent.tput", {5, MetricType::Total}},        {"samples_failedsend.tput", {1, MetricType::Total}},
      {"samples_audit.tput", {2, MetricType::Total}},       {"samples_important.tput", {3, MetricType::Total}},
      {"samples_ratelimited.tput", {4, MetricType::Total}}, {"samples_dropped.tput", {6, MetricType::Total}},
      {"digests_sent.tput", {9, MetricType::Total}},        {"digests_discarded.tput", {8, MetricType::Total}},
      {"digests.avg_tput", {0, MetricType::Gauge}},
  };
  EXPECT_EQ(points(*s), want);
  // The counters are never reset: a quiet second repeats them, more adds up.
  t.onState(S::DigestSent);
  s = t.onTick(bf::Time::fromUnix(kT0 + 2));
  EXPECT_EQ(points(*s)["digests_sent.tput"].first, 10);
  EXPECT_EQ(points(*s)["samples_sent.tput"].first, 5);
  EXPECT_EQ(level.increases, 0);

  // Dry run: counted, never sent.
  SampleDigestTracker dry({.dryRun = true}, {.clock = clock.fn(), .level = &level});
  dry.onState(S::SampleSent);
  EXPECT_FALSE(dry.onTick(bf::Time::fromUnix(kT0 + 1)));
  EXPECT_EQ(dry.count(S::SampleSent), 1u);
}

// 12 new digests a second (and as many other states, which feed 0) for
// `seconds` simulated seconds, one tick a second. Returns the samples.
std::vector<Sample> run(SampleDigestTracker& t, FakeClock& clock, std::int64_t from, std::int64_t seconds,
                        int digestsPerSecond = 12) {
  std::vector<Sample> out;
  for (std::int64_t s = from; s < from + seconds; ++s) {
    clock.set(kT0 + s);
    for (int i = 0; i < digestsPerSecond; ++i) {
      t.onState(S::DigestSent);
      t.onState(S::SampleSent);
    }
    clock.set(kT0 + s + 1);
    if (auto sample = t.onTick(bf::Time::fromUnix(kT0 + s + 1))) out.push_back(std::move(*sample));
  }
  return out;
}

const char* const kHighRate = "agents.bf_pgsql_query.digests.high_rate";

TEST(TrackSamplesDigests, HighDistinctQueryRateRaisesTheLevelOnce) {
  struct Case {
    const char* name;
    bool autolimit;
    int levelSteps;
    bool sendFails;
    int wantIncreases;
    int wantEvents;
  };
  const Case cases[] = {
      {"raises_and_announces", true, 1, false, 1, 1},
      {"event_failure_keeps_the_reaction", true, 1, true, 1, 1},
      {"autolimit_off", false, 1, false, 0, 0},
      {"highest_step_reached", true, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeLevel level;
    level.steps = c.levelSteps;
    std::vector<api::Event> events;
    TrackingHooks hooks{.sendEvent = [&](const api::Event& ev) -> Status {
                          events.push_back(ev);
                          if (c.sendFails) return Error("connection refused");
                          return {};
                        },
                        .clock = clock.fn(),
                        .level = &level};
    testing::LogCapture log;
    SampleDigestTracker t({.hostId = 3, .autolimitDigestRate = c.autolimit}, hooks);
    const auto samples = run(t, clock, 0, 6 * 60);
    // Before the verdict the reported rate is held below the threshold.
    EXPECT_EQ(samples[200].Find("agents.bf_pgsql_query.digests.avg_tput")->Value, 9);
    EXPECT_FALSE(samples[200].Has(kHighRate));
    std::size_t firstHigh = 0;
    while (firstHigh < samples.size() && !samples[firstHigh].Has(kHighRate)) ++firstHigh;
    ASSERT_LT(firstHigh, samples.size());
    EXPECT_GE(firstHigh, 269u);
    EXPECT_EQ(samples[firstHigh].Find(kHighRate)->Value, 1);
    EXPECT_EQ(samples[firstHigh].Find(kHighRate)->Type, MetricType::Gauge);
    EXPECT_EQ(samples[firstHigh].Find("agents.bf_pgsql_query.digests.avg_tput")->Value, 12);
    EXPECT_EQ(level.increases, c.wantIncreases);
    ASSERT_EQ(static_cast<int>(events.size()), c.wantEvents);
    const bool reacted = c.wantIncreases > 0;
    // A reaction replaces the detector: the next second is not high any more.
    // Without one the verdict stays and the point is repeated.
    if (firstHigh + 1 < samples.size()) {
      EXPECT_EQ(samples[firstHigh + 1].Has(kHighRate), !reacted);
    }
    EXPECT_EQ(t.detector().iterationsOverThreshold() == 0, reacted);
    if (c.wantEvents) {
      const auto& ev = events[0];
      EXPECT_EQ(ev.Type, "High Distinct Query Rate");
      EXPECT_EQ(ev.Level, "warn");
      EXPECT_EQ(ev.Host, 3u);
      EXPECT_EQ(ev.Metric, "agents.bf_pgsql_query.digests.avg_tput");
      EXPECT_EQ(ev.Start, static_cast<std::uint32_t>(kT0 + firstHigh + 1));
      EXPECT_EQ(ev.UUID.size(), 32u);
      EXPECT_EQ(ev.Message,
                "High distinct query rate detected at ~12.0 new queries / sec. The digest level has been increased "
                "in the agent to limit the number of distinct queries. Please contact Brackenfold for support.");
      EXPECT_EQ(log.contains("Failed to send high distinct query rate event: connection refused"), c.sendFails);
      EXPECT_EQ(log.contains("[INFO]") && log.contains("High distinct query rate detected at ~12.0"), c.sendFails);
    }
  }
}

TEST(TrackSamplesDigests, AFurtherReactionNeedsANewWarmUp) {
  FakeClock clock;
  FakeLevel level;
  level.steps = 5;
  testing::LogCapture log;
  SampleDigestTracker t({}, {.clock = clock.fn(), .level = &level});
  auto samples = run(t, clock, 0, 6 * 60);
  ASSERT_EQ(level.increases, 1);
  // Without an API to tell, the reaction is still logged.
  EXPECT_TRUE(log.contains("High distinct query rate detected at ~12.0 new queries / sec.")) << log.text();
  // Still 12 a second: the fresh detector needs three more high buckets.
  samples = run(t, clock, 6 * 60, 4 * 60);
  EXPECT_EQ(level.increases, 1);
  samples = run(t, clock, 10 * 60, 2 * 60);
  EXPECT_EQ(level.increases, 2);
  // A rate that fell below the threshold stays quiet.
  samples = run(t, clock, 12 * 60, 10 * 60, 3);
  EXPECT_EQ(level.increases, 2);
  EXPECT_EQ(samples.back().Find("agents.bf_pgsql_query.digests.avg_tput")->Value, 3);
}

// The task itself over real queues: states and ticks from other threads, the
// samples on the stats queue, and the end when either queue closes.
TEST(TrackSamplesDigests, TaskReportsOnEachTickAndEndsWhenAQueueCloses) {
  for (bool closeStates : {true, false}) {
    SCOPED_TRACE(closeStates ? "states closed" : "ticks closed");
    SampleStateQueue states(500);
    Channel<bf::Time> ticks(1);
    transport::StatsQueue stats(400);
    FakeLevel level;
    std::thread task([&] { TrackSamplesDigests(states, ticks, stats, {.hostId = 1}, {.level = &level}); });
    std::thread producer([&] {
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(states.send(i % 3 ? S::SampleSent : S::DigestSent));
    });
    producer.join();
    // The task takes whichever queue is ready first; once it has taken the
    // last state it counts it before it looks at the queues again.
    while (states.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(ticks.send(bf::Time::fromUnix(kT0)));
    auto s = stats.recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Find("agents.bf_pgsql_query.digests_sent.tput")->Value, 100);
    EXPECT_EQ(s->Find("agents.bf_pgsql_query.samples_sent.tput")->Value, 200);
    // Outcomes of the last partial second still reach the aggregator,
    // whichever queue ends first.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(states.send(S::SampleDropped));
    if (closeStates) {
      states.close();
    } else {
      ticks.close();
    }
    task.join();
    auto last = stats.tryRecv();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Find("agents.bf_pgsql_query.samples_dropped.tput")->Value, 5);
    EXPECT_EQ(last->Find("agents.bf_pgsql_query.digests_sent.tput")->Value, 100);
    EXPECT_FALSE(stats.tryRecv());
  }
}

// The nine points through the real text sender to a UDP aggregator stand-in:
// three seconds of outcomes from a producer thread on a real state queue, and
// each second's lines agree with what the producer had sent by then.
TEST(TrackSamplesDigests, CountsReachTheAggregatorAsSent) {
  transport::testing::UdpListener aggregator;
  SampleStateQueue states(500);
  Channel<bf::Time> ticks(1);
  transport::StatsQueue stats(400);
  FakeLevel level;
  std::thread sender(
      [&] { transport::SendTextToAggregator(stats, nullptr, aggregator.address(), "bf-pgsql-query", {}); });
  std::thread task([&] { TrackSamplesDigests(states, ticks, stats, {.hostId = 9}, {.level = &level}); });
  std::array<std::uint64_t, kSampleDigestStates> sent{};
  std::map<std::uint32_t, std::array<std::uint64_t, kSampleDigestStates>> expected;
  for (int second = 1; second <= 3; ++second) {
    std::thread producer([&] {
      for (int v = 0; v < kSampleDigestStates; ++v) {
        for (int i = 0; i < (v + 1) * second; ++i) {
          ASSERT_TRUE(states.send(static_cast<S>(v)));
          ++sent[v];
        }
      }
    });
    producer.join();
    while (states.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto ts = static_cast<std::uint32_t>(kT0 + second);
    expected[ts] = sent;
    ASSERT_TRUE(ticks.send(bf::Time::fromUnix(ts)));
    // The task reports a tick it has taken before it looks at the queues
    // again: the next second's states come after this report.
    while (ticks.size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  states.close();
  task.join();
  stats.close();
  sender.join();

  // "host name value letter" lines, in the order of the samples; a name
  // seen again starts the next sample.
  std::vector<std::map<std::string, std::string>> got(1);
  for (const auto& d : aggregator.receive()) {
    std::istringstream lines(std::string(d.bytes.begin(), d.bytes.end()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string host, name, value, type;
      f >> host >> name >> value >> type;
      EXPECT_EQ(host, "9");
      if (got.back().count(name)) got.emplace_back();
      got.back()[name] = value + " " + type;
    }
  }
  ASSERT_EQ(got.size(), expected.size());
  std::size_t i = 0;
  for (const auto& [ts, counts] : expected) {
    SCOPED_TRACE(ts);
    const auto& g = got[i++];
    const char* names[kSampleDigestStates] = {"samples_sent",      "samples_failedsend",  "samples_audit",
                                              "samples_important", "samples_ratelimited", "samples_dropped",
                                              "digests_sent",      "digests_discarded"};
    for (int v = 0; v < kSampleDigestStates; ++v) {
      const auto it = g.find(std::string("agents.bf_pgsql_query.") + names[v] + ".tput");
      ASSERT_NE(it, g.end()) << names[v];
      EXPECT_EQ(it->second, std::to_string(counts[v]) + " d") << names[v];
    }
    ASSERT_TRUE(g.count("agents.bf_pgsql_query.digests.avg_tput"));
    EXPECT_EQ(g.at("agents.bf_pgsql_query.digests.avg_tput"), "0 g");
  }
}

}  // namespace
}  // namespace bf::samples
