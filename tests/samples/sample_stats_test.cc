#include "samples/sample_stats.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/query_event_double.h"

namespace bf::samples {
namespace {

using analytics::FilterResult;
using analytics::testing::FakeEvent;
using S = SampleDigestState;

// A chain whose result the test chooses.
class FixedFilter final : public analytics::Filter {
public:
  explicit FixedFilter(std::uint8_t bits) : bits_(bits) {}
  // Ignores the time and the event, so each event in a test gets the same bits whatever its id or
  // text.
  FilterResult Check(Time, analytics::Event&, FilterResult r) override { return r.with(bits_); }

private:
  std::uint8_t bits_;
};

analytics::FilterChain fixedChain(std::uint8_t bits) {
  return analytics::FilterChain({std::make_shared<FixedFilter>(bits)});
}

// The task's queues, a digest queue whose sender ticks only when told, and
// what came out.
struct Rig {
  // The callbacks and io point into this object, so a Rig must stay where it was built. Without
  // sampling, io.samples is null, which is how the processor learns that samples are off.
  explicit Rig(std::size_t digestQueueSize = 500, bool sampling = true) {
    DigestQueue::Options o;
    o.queueSize = digestQueueSize;
    o.afterTickForTest = [this] { (void)tickDone.send(true); };
    digests = DigestQueue::New(
        o,
        [this](const std::vector<api::Query>& b) -> Status {
          uploaded.insert(uploaded.end(), b.begin(), b.end());
          return {};
        },
        ticks);
    io.digests = digests.get();
    io.samples = sampling ? &samples : nullptr;
    io.states = &states;
    io.now = [] { return Time::fromUnix(1700000000); };
  }
  // Empties the queue without waiting, so a second call returns just the states reported since the
  // first.
  std::vector<S> drainStates() {
    std::vector<S> out;
    while (auto s = states.tryRecv()) out.push_back(*s);
    return out;
  }
  // Returns only after the hook has reported the tick as handled, so a test can look at uploaded
  // right afterwards without racing the sender.
  void tick() {
    (void)ticks.send(Time::fromUnix(1));
    (void)tickDone.recv();
  }
  Channel<Time> ticks{0};
  Channel<bool> tickDone{10};
  std::vector<api::Query> uploaded;
  SampleQueue samples{102};
  StateQueue states{100000};
  // Declared after the channels and uploaded, and so destroyed before them: the callbacks given to
  // DigestQueue use those members.
  std::unique_ptr<DigestQueue> digests;
  SampleStatsIo io;
};

// The id is part of the digest text, so events with different ids also differ in digest. The 5 ns
// in the timestamp must disappear in the sample's whole seconds.
std::shared_ptr<FakeEvent> event(std::uint64_t id, std::string text = "select 1") {
  auto e = std::make_shared<FakeEvent>();
  e->queryId = id;
  e->digest = "select ? /* " + std::to_string(id) + " */";
  e->text = std::move(text);
  e->timestamp = Time::fromUnix(1700000000, 5);
  return e;
}

TEST(SampleStatsTest, StatesFollowTheFilterResult) {
  constexpr auto kSample = FilterResult::kSample, kImportant = FilterResult::kImportant, kAudit = FilterResult::kAudit,
                 kRateLimited = FilterResult::kRateLimited, kDrop = FilterResult::kDrop;
  // The important and audit states come first, then the sample's fate. The audit bit counts only
  // together with important, and drop wins over sample. Id 0 yields nothing at all, not even a
  // digest.
  struct Case {
    const char* name;
    std::uint8_t bits;
    std::uint64_t queryId;
    std::vector<S> want;  // after DigestSent, which every case with an id starts with
  } cases[] = {
      {"sampled", kSample, 1, {S::SampleSent}},
      {"important", kSample | kImportant, 1, {S::SampleImportant, S::SampleSent}},
      {"audited", kSample | kImportant | kAudit, 1, {S::SampleImportant, S::SampleAudit, S::SampleSent}},
      {"audited, rate limited",
       kImportant | kAudit | kRateLimited,
       1,
       {S::SampleImportant, S::SampleAudit, S::SampleRateLimited}},
      {"audit bit without important", kSample | kAudit, 1, {S::SampleSent}},
      {"dropped", kDrop | kSample, 1, {S::SampleDropped}},
      {"neither sampled nor dropped", 0, 1, {}},
      {"query id 0: no sample, no state", kSample, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    SampleStatsProcessor p(fixedChain(c.bits), {}, rig.io);
    auto e = event(c.queryId);
    p.Process(*e);
    auto want = c.want;
    if (c.queryId != 0) want.insert(want.begin(), S::DigestSent);
    EXPECT_EQ(rig.drainStates(), want);
    const bool sampled = std::find(want.begin(), want.end(), S::SampleSent) != want.end();
    // A sample is queued exactly when SampleSent is reported, so the count and the states must
    // agree.
    EXPECT_EQ(rig.samples.size(), sampled ? 1u : 0u);
  }
}

TEST(SampleStatsTest, SampleRecordAndTruncation) {
  // Important queries keep up to 16384 bytes and others 4096. A text of 5000 bytes is therefore
  // cut to 4096 if ordinary and kept whole if important, and one of exactly 4096 is not marked as
  // truncated.
  struct Case {
    const char* name;
    bool important;
    std::size_t length;
    std::size_t kept;
    const char* line;
  } cases[] = {
      {"important, too long", true, 20000, 16384,
       "Sample text for important query 0000000000000007/query is too long, truncating sample."},
      {"ordinary, too long", false, 5000, 4096,
       "Sample text for query 0000000000000007/query is too long, truncating sample."},
      {"ordinary, at the limit", false, 4096, 4096, "capturing sample for 0000000000000007/query"},
      {"important, between the limits", true, 5000, 5000, "capturing sample for 0000000000000007/query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs(log::DEBUG);
    Rig rig;
    SampleStatsOptions o;
    o.hostId = 99;
    SampleStatsProcessor p(fixedChain(FilterResult::kSample | (c.important ? FilterResult::kImportant : 0)), o, rig.io);
    // Multi-byte characters: the cut is in bytes.
    std::string text;
    while (text.size() < c.length) text += "\xC3\xA9";
    // Each character takes two bytes, so 5000 bytes are only 2500 characters. A limit that counted
    // characters would leave the ordinary case uncut.
    text.resize(c.length, 'x');
    auto e = event(7, text);
    e->error = "23505";
    e->warnings = 2;
    e->connectionId = "4242";
    e->duration = 1500 * kMillisecond;
    p.Process(*e);
    auto s = rig.samples.tryRecv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text.size(), c.kept);
    EXPECT_EQ(s->Text, text.substr(0, c.kept));
    EXPECT_EQ(s->Truncated, c.kept < c.length);
    EXPECT_NE(logs.text().find(c.line), std::string::npos) << logs.text();
    EXPECT_EQ(s->Query, 7u);
    EXPECT_EQ(s->Host, 99u);
    EXPECT_EQ(s->Db, "db");
    EXPECT_EQ(s->User, "u");
    EXPECT_EQ(s->Origin, "127.0.0.1");
    EXPECT_EQ(s->Ts, 1700000000u);
    // Latency is in seconds: 1500 ms gives 1.5.
    EXPECT_DOUBLE_EQ(s->Latency, 1.5);
    EXPECT_EQ(s->SampleError, "23505");
    EXPECT_EQ(s->SampleWarnings, 2u);
    EXPECT_EQ(s->ConnectionId, "4242");
  }
}

TEST(SampleStatsTest, FullSamplesQueueFailsTheSend) {
  testing::LogCapture logs(log::DEBUG);
  Rig rig;
  SampleStatsProcessor p(fixedChain(FilterResult::kSample), {}, rig.io);
  // Nobody receives from this queue, so Process must give up on the sample at once; a blocking
  // send would hang the test. The digest goes out all the same.
  for (std::size_t i = 0; i < rig.samples.capacity(); ++i) ASSERT_TRUE(rig.samples.trySend({}));
  auto e = event(7);
  p.Process(*e);
  EXPECT_EQ(rig.drainStates(), (std::vector<S>{S::DigestSent, S::SampleFailedSend}));
  EXPECT_NE(logs.text().find("unable to send sample for 0000000000000007/query"), std::string::npos);
}

TEST(SampleStatsTest, ThousandRunsQueueOneDigestAndOneLogRow) {
  const auto dir = std::filesystem::temp_directory_path() / ("bf-samples-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "q.csv").string();
  {
    auto log = QueryLog::Open(path, 4096);
    ASSERT_TRUE(log);
    Rig rig;
    rig.io.queryLog = log->get();
    auto chain = StandardChain({});
    ASSERT_TRUE(chain);
    SampleStatsProcessor p(*chain, {}, rig.io);
    for (int i = 0; i < 1000; ++i) {
      // A new object each time with the same content, so repeats must be recognised by what the
      // event holds, not by its address.
      auto e = event(5, "select 1");
      p.Process(*e);
    }
    const auto states = rig.drainStates();
    // Other states are not counted, because here the standard chain and not the test decides which
    // runs are sampled.
    EXPECT_EQ(std::count(states.begin(), states.end(), S::DigestSent), 1);
    rig.tick();
    ASSERT_EQ(rig.uploaded.size(), 1u);
    EXPECT_EQ(rig.uploaded[0].Id, 5u);
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_NE(all.find(",5,select ? /* 5 */,select 1\n"), std::string::npos) << all;
  std::filesystem::remove_all(dir);
}

// With one place in the queue, event 1 takes it and event 2 is discarded. After a tick, event 2 is
// accepted because a discarded digest is not remembered as sent. Event 1 is remembered, so it adds
// no state, although the queue is full again.
TEST(SampleStatsTest, FullDigestQueueDiscardsAndOffersAgain) {
  Rig rig(1);
  SampleStatsProcessor p(fixedChain(0), {}, rig.io);
  auto a = event(1), b = event(2);
  p.Process(*a);
  p.Process(*b);
  EXPECT_EQ(rig.drainStates(), (std::vector<S>{S::DigestSent, S::DigestDiscarded}));
  rig.tick();
  p.Process(*b);
  p.Process(*a);
  EXPECT_EQ(rig.drainStates(), (std::vector<S>{S::DigestSent}));
  rig.tick();
  ASSERT_EQ(rig.uploaded.size(), 2u);
  EXPECT_EQ(rig.uploaded[1].Id, 2u);
}

TEST(SampleStatsTest, ModesThatSkipWork) {
  struct Case {
    const char* name;
    bool dryRun;
    bool sampling;
    bool blacklisted;
    std::vector<S> want;
    std::size_t samples;
    std::size_t digests;
  } cases[] = {
      {"dry run: samples but no digests", true, true, false, {S::SampleSent}, 1, 0},
      {"sampling off: digests only", false, false, false, {S::DigestSent}, 0, 1},
      {"blacklisted: nothing", false, true, true, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(500, c.sampling);
    SampleStatsOptions o;
    o.dryRun = c.dryRun;
    // The filter asks for a sample in each case, so a missing one is due to the mode alone.
    SampleStatsProcessor p(fixedChain(FilterResult::kSample), o, rig.io);
    auto e = event(3);
    e->blacklisted = c.blacklisted;
    p.Process(*e);
    EXPECT_EQ(rig.drainStates(), c.want);
    EXPECT_EQ(rig.samples.size(), c.samples);
    // Digests are uploaded on a tick, so without this one an expected count of 0 would prove
    // nothing.
    rig.tick();
    EXPECT_EQ(rig.uploaded.size(), c.digests);
  }
}

TEST(SampleStatsTest, TaskEndsWhenItsQueueCloses) {
  Rig rig;
  query::EventSpanQueue events(16);
  rig.io.events = &events;
  ASSERT_TRUE(events.send(query::EventSpan::Of(event(1))));
  ASSERT_TRUE(events.send(query::EventSpan::Of(event(2))));
  events.close();
  SampleStats(fixedChain(FilterResult::kSample), {}, rig.io);
  EXPECT_EQ(rig.samples.size(), 2u);
}

}  // namespace
}  // namespace bf::samples
