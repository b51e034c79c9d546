/*
 * Feeds hand-built events to the sampling filters and compares the returned flag bits exactly.
 * Check takes the time, an event and the bits gathered so far, and returns the bits to pass on; a
 * chain hands one filter's result to the next until DROP appears. Filters without memory share one
 * table, while those that remember queries or count per second or minute are driven by a scripted
 * sequence of calls on one instance, so the order of those calls matters. Time is passed in as
 * kNow plus an offset, and nothing here waits for a clock.
 */
#include "analytics/filter.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/query_event_double.h"
#include "analytics/filters.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace bf::analytics {
namespace {

using testing::FakeEvent;
using R = FilterResult;

constexpr std::uint8_t D = R::kDrop, S = R::kSample, I = R::kImportant, A = R::kAudit, RL = R::kRateLimited,
                       U = R::kUnimportant;

// Adding 20 s reaches the next minute, since 1700000040 is a multiple of 60; the LimitFilter test
// relies on it.
const Time kNow = Time::fromUnix(1700000020);  // 40 s into a minute

TEST(FilterResultTest, String) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0, "[PASSTHROUGH]"},
      {D, "[DROP]"},
      {S | I | A | RL, "[SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {U, "[UNIMPORTANT]"},
      {U | I, "[IMPORTANT]"},
      {A, "[]"},
      {D | S | U | RL, "[DROP|SAMPLE|UNIMPORTANT|RATELIMITED]"},
  };
  for (auto [bits, want] : cases) EXPECT_EQ(R(bits).String(), want) << int(bits);
  EXPECT_TRUE(R(U).Unimportant());
  EXPECT_FALSE(R(U | I).Unimportant());
  EXPECT_FALSE(R(A).Audit());
  EXPECT_TRUE(R(A | I).Audit());
}

// One stateless check: a filter, an event change, the incoming bits and the result.
struct StatelessCase {
  const char* name;
  // A factory instead of a filter, so that each row runs on a newly built one.
  std::function<FilterPtr()> filter;
  std::function<void(FakeEvent&)> event;
  std::uint8_t in;
  std::uint8_t want;
};

// Both patterns must compile: the check does not end the test, and the result is dereferenced
// right after it.
FilterPtr pattern(const char* white, const char* black) {
  auto p = PatternFilter::New(white, black);
  EXPECT_TRUE(p.ok());
  return *p;
}

TEST(FilterTest, StatelessFilters) {
  auto eligible = [] { return std::make_shared<EligibleFilter>(); };
  auto longRunning = [] { return std::make_shared<LongRunningFilter>(1.0); };
  auto error = [] { return std::make_shared<ErrorFilter>(); };
  auto debug = [] { return DebugQueriesFilter::New({0, 7}); };
  auto dropUnsampled = [] { return std::make_shared<DropUnsampledFilter>(); };
  auto patterns = [] { return pattern("^select", "secret"); };
  auto none = [](FakeEvent&) {};
  // Exactly 1 s adds nothing, so the long-running comparison is strict. Durations of 0 and 1000 ns
  // mark the event unimportant but 999 ns does not: they are two special values, not a range.
  // ErrorFilter leaves an incoming U in place and adds S | I.
  const StatelessCase cases[] = {
      {"query is eligible", eligible, none, S, S},
      {"execute is eligible", eligible, [](FakeEvent& e) { e.action = "execute"; }, 0, 0},
      {"prepare is dropped", eligible, [](FakeEvent& e) { e.action = "prepare"; }, 0, D},
      {"close is dropped", eligible, [](FakeEvent& e) { e.action = "close"; }, 0, D},
      {"cursor step is dropped", eligible, [](FakeEvent& e) { e.cursorOp = true; }, 0, D},
      {"no text is unimportant", eligible, [](FakeEvent& e) { e.text.clear(); }, 0, U},
      {"explain sampling is dropped", eligible,
       [](FakeEvent& e) {
         e.tags = {{"bfopts", "sampleexplain"}};
       },
       0, D},
      {"other bfopts value", eligible,
       [](FakeEvent& e) {
         // Key and value must sit in the same tag; split over two they drop nothing.
         e.tags = {{"bfopts", "x"}, {"a", "sampleexplain"}};
       },
       0, 0},
      {"slower than threshold", longRunning, [](FakeEvent& e) { e.duration = 1500 * kMillisecond; }, 0, S | I},
      {"exactly the threshold", longRunning, [](FakeEvent& e) { e.duration = kSecond; }, 0, 0},
      {"unknown end (1us)", longRunning, [](FakeEvent& e) { e.duration = Duration(1000); }, 0, U},
      {"zero duration", longRunning, [](FakeEvent& e) { e.duration = Duration(0); }, 0, U},
      {"999ns", longRunning, [](FakeEvent& e) { e.duration = Duration(999); }, 0, 0},
      {"failed statement", error, [](FakeEvent& e) { e.error = "23505"; }, U, U | S | I},
      {"warnings", error, [](FakeEvent& e) { e.warnings = 1; }, 0, S | I},
      {"clean statement", error, none, S, S},
      {"debugged query", debug, [](FakeEvent& e) { e.queryId = 7; }, 0, S | I},
      {"other query", debug, [](FakeEvent& e) { e.queryId = 8; }, 0, 0},
      {"unsampled is dropped", dropUnsampled, none, I, I | D},
      {"sampled passes", dropUnsampled, none, S, S},
      {"whitelisted", patterns, [](FakeEvent& e) { e.text = "select 1"; }, S, S},
      {"blacklisted wins", patterns, [](FakeEvent& e) { e.text = "select secret"; }, S, S | D},
      {"not whitelisted", patterns, [](FakeEvent& e) { e.text = "update t"; }, S, S | D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent ev;
    c.event(ev);
    EXPECT_EQ(c.filter()->Check(kNow, ev, R(c.in)), R(c.want));
  }
}

TEST(FilterTest, ConstructorsSwitchOffAndFail) {
  // A filter that is switched off comes back as a DummyFilter, which NewFilterChain leaves out.
  auto isDummy = [](const FilterPtr& f) { return dynamic_cast<DummyFilter*>(f.get()) != nullptr; };
  EXPECT_TRUE(isDummy(*ProbabilityFilter::New(0.5, 100)));
  EXPECT_TRUE(isDummy(*ProbabilityFilter::New(360, 0)));
  EXPECT_FALSE(isDummy(*ProbabilityFilter::New(1, 1)));
  EXPECT_TRUE(isDummy(*LimitFilter::New(0)));
  EXPECT_FALSE(isDummy(*LimitFilter::New(1)));
  EXPECT_TRUE(isDummy(DebugQueriesFilter::New({})));
  EXPECT_TRUE(isDummy(DebugQueriesFilter::New({0})));
  // The sketch's prime table sets the limit: 7500 entries need rows from 10715 up, so by the same
  // ratio 5000000 would start near 7.1 million, past the largest prime, 1498097.
  EXPECT_EQ(ProbabilityFilter::New(360, 5000000).error().text(), "NewSketch unsupported size");

  auto audit = AuditFilter::New("(");
  ASSERT_FALSE(audit.ok());
  EXPECT_EQ(audit.error().text(), "Invalid audit pattern: missing ): (");
  // Both patterns are broken and the whitelist error is returned, so that one is checked first.
  EXPECT_EQ(PatternFilter::New("(", "[").error().text(), "Invalid whitelist pattern: missing ): (");
  EXPECT_EQ(PatternFilter::New("", "[").error().text(), "Invalid blacklist pattern: missing ]: [");
  auto onlyBlack = PatternFilter::New("", "secret");
  ASSERT_TRUE(onlyBlack.ok());
  EXPECT_TRUE((*onlyBlack)->CanSample("select 1"));
  EXPECT_FALSE((*onlyBlack)->CanSample("a secret"));
}

// The probability filter with a scripted random source.
TEST(FilterTest, ProbabilityFilter) {
  double u = 0;
  auto f = *ProbabilityFilter::New(10, 100, [&u] { return u; });
  auto check = [&](std::uint64_t id, int sec, std::uint8_t in = 0) {
    FakeEvent ev;
    ev.queryId = id;
    return f->Check(kNow + sec * kSecond, ev, R(in));
  };
  EXPECT_EQ(check(1, 0), R(S)) << "a new query is always sampled";
  u = 0;
  EXPECT_EQ(check(1, 0), R()) << "one decision per second";
  u = 0.6;  // chance 5/10 >= 1-0.6
  EXPECT_EQ(check(1, 5), R(S));
  u = 0.4;
  EXPECT_EQ(check(1, 10), R()) << "5s since the last decision, 0.5 < 0.6";
  // Unimportant events do not count as a decision before a whole interval.
  u = 0.99;
  // Two seconds would give 0.2 >= 0.01 and a sample for an ordinary event, so it is the U bit that
  // holds this one back.
  EXPECT_EQ(check(1, 12, U), R(U));
  EXPECT_EQ(check(1, 13), R(S)) << "sketch untouched: 3s since second 10";
  u = 0;
  // Elapsed is 23 - 13 = 10 s, a chance of 10/10, which passes even with u = 0.
  EXPECT_EQ(check(1, 23, U), R(U | S)) << "a whole interval has passed";
  // At most five samples per second.
  int sampled = 0;
  // As new queries all ten ids would be sampled; the cap for this second cuts them to five.
  for (std::uint64_t id = 100; id < 110; ++id) sampled += check(id, 30).Sample();
  EXPECT_EQ(sampled, 5);
  EXPECT_EQ(check(200, 31), R(S));
}

TEST(FilterTest, LimitFilter) {
  auto f = *LimitFilter::New(2);
  auto check = [&](std::uint64_t id, int sec, std::uint8_t in) {
    FakeEvent ev;
    ev.queryId = id;
    return f->Check(kNow + sec * kSecond, ev, R(in));
  };
  EXPECT_EQ(check(1, 0, S), R(S)) << "not important: untouched";
  EXPECT_EQ(check(1, 0, S | I), R(S | I));
  // Refusal removes S and adds RL but keeps I. It costs no allowance, as query 2 still gets the
  // second place.
  EXPECT_EQ(check(1, 1, S | I), R(I | RL)) << "one important sample per query and minute";
  EXPECT_EQ(check(2, 2, S | I), R(S | I));
  EXPECT_EQ(check(3, 3, S | I), R(I | RL)) << "allowance used up";
  // Audited samples have their own allowance and skip the per-query rule.
  EXPECT_EQ(check(1, 4, S | I | A), R(S | I | A));
  EXPECT_EQ(check(1, 5, S | I | A), R(S | I | A));
  EXPECT_EQ(check(1, 6, S | I | A), R(I | A | RL));
  // A new minute refills both allowances.
  EXPECT_EQ(check(3, 20, S | I), R(S | I));
  // Query 1 was sampled in the previous minute, so the per-query memory is cleared along with the
  // counters.
  EXPECT_EQ(check(1, 21, S | I), R(S | I));
}

TEST(FilterTest, AuditFilter) {
  auto f = *AuditFilter::New("secret");
  auto check = [&](std::uint64_t id, const char* text, int sec, std::uint8_t in = 0) {
    FakeEvent ev;
    ev.queryId = id;
    ev.text = text;
    return f->Check(kNow + sec * kSecond, ev, R(in));
  };
  EXPECT_EQ(check(5, "select 1", 0), R());
  EXPECT_EQ(check(6, "select secret", 0), R(S | I | A));
  EXPECT_EQ(check(6, "select secret", 0, S), R(S | I | A | RL)) << "SAMPLE neither added nor removed";
  EXPECT_EQ(check(6, "select secret", 0), R(I | A | RL));
  EXPECT_EQ(check(6, "", 1), R(S | I | A)) << "known ids need no second match";
}

TEST(FilterTest, AuditFirst) {
  // The memory is keyed by query and user together: below, bob is new for query 1 and alice is new
  // for query 2.
  auto f = *AuditFirst::New(100);
  auto check = [&](std::uint64_t id, const char* user, int sec) {
    FakeEvent ev;
    ev.queryId = id;
    ev.user = user;
    return f->Check(kNow + sec * kSecond, ev, R());
  };
  EXPECT_EQ(check(1, "alice", 0), R(S | I | A));
  EXPECT_EQ(check(1, "alice", 10), R());
  EXPECT_EQ(check(1, "bob", 10), R(S | I | A));
  EXPECT_EQ(check(2, "alice", 10), R(S | I | A));
  EXPECT_EQ(check(1, "alice", 10 + 3599), R()) << "seen within the hour, and refreshed";
  // Last seen at second 3609, now 7209: a gap of exactly 3600 s already counts as unseen.
  EXPECT_EQ(check(1, "alice", 10 + 3599 + 3600), R(S | I | A));
}

// Records that it ran.
class SpyFilter : public Filter {
public:
  int calls = 0;
  std::uint8_t add = 0;
  FilterResult Check(Time, Event&, FilterResult r) override {
    ++calls;
    return r.with(add);
  }
};

TEST(FilterTest, ChainOrderAndDropStop) {
  auto first = std::make_shared<SpyFilter>();
  first->add = S;
  auto last = std::make_shared<SpyFilter>();
  // Five entries go in and three remain, because the dummy and the null pointer are skipped.
  auto chain = NewFilterChain({DummyFilter::instance(), first, nullptr, std::make_shared<EligibleFilter>(), last});
  EXPECT_EQ(chain.size(), 3u);
  FakeEvent ev;
  EXPECT_EQ(chain.Check(kNow, ev), R(S));
  EXPECT_EQ(last->calls, 1);
  ev.action = "prepare";
  // The S set by the first filter stays beside D; a drop does not clear earlier bits.
  EXPECT_EQ(chain.Check(kNow, ev), R(S | D));
  EXPECT_EQ(last->calls, 1) << "the chain stops at DROP";
}

// The standard chain on typical events.
TEST(FilterTest, StandardChain) {
  // Order matters: LongRunning, Probability and Error may grant S, so they precede the limit that
  // can take it away, and DropUnsampledFilter comes later to turn a missing S into a drop. With
  // the random source fixed at 0.0, a known query is sampled again only after the full 360 s.
  std::vector<FilterPtr> filters = {
      std::make_shared<EligibleFilter>(),
      std::make_shared<LongRunningFilter>(1.0),
      *ProbabilityFilter::New(360, 7500, [] { return 0.0; }),
      std::make_shared<ErrorFilter>(),
      *LimitFilter::New(120),
      DebugQueriesFilter::New({}),
      std::make_shared<DropUnsampledFilter>(),
      pattern("", "password"),
  };
  auto chain = NewFilterChain(filters);
  // Eight filters minus the dummy made from the empty debug list.
  EXPECT_EQ(chain.size(), 7u);
  FakeEvent slow;
  slow.queryId = 10;
  slow.duration = 2 * kSecond;
  EXPECT_EQ(chain.Check(kNow, slow), R(S | I));
  FakeEvent fast;
  fast.queryId = 11;
  EXPECT_EQ(chain.Check(kNow, fast), R(S)) << "first sight of a query";
  EXPECT_EQ(chain.Check(kNow + kSecond, fast), R(D)) << "sampled a second ago";
  FakeEvent secret = fast;
  // A new id makes the probability filter grant S, so the drop is due to the pattern alone.
  secret.queryId = 12;
  secret.text = "alter user x password 'y'";
  EXPECT_EQ(chain.Check(kNow, secret), R(S | D));
  FakeEvent prep;
  prep.action = "prepare";
  EXPECT_EQ(chain.Check(kNow, prep), R(D));
}

TEST(FilterTest, ParseDebugQueries) {
  bf::testing::LogCapture logs;
  struct Case {
    const char* value;
    std::set<std::uint64_t> want;
    int warnings;
  };
  // A 16-character token is read as hex and a shorter one as decimal: 00000000000004d2 is 0x4d2 =
  // 1234, so the first row yields one id. 4d2 is too short for hex and is no decimal number. A
  // comma does not separate tokens, so 1234,5678 is a single bad one. Zero is refused in both
  // forms, with a warning for each.
  const Case cases[] = {
      {"1234 00000000000004d2", {1234}, 0},
      {"1234,5678", {}, 1},
      {"  7   8\t ", {7, 8}, 0},
      {"0 0000000000000000 ffffffffffffffff", {0xffffffffffffffffULL}, 2},
      {"4d2 abc", {}, 2},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The capture lives for the whole test, so the previous row's lines must go before counting.
    logs.clear();
    EXPECT_EQ(ParseDebugQueries(c.value), c.want);
    EXPECT_EQ(static_cast<int>(logs.lines().size()), c.warnings);
  }
  logs.clear();
  ParseDebugQueries("1234,5678");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message carries the whole setting and then the failing token, which are the same text
  // here.
  EXPECT_NE(lines[0].find("debugQueries(1234,5678) parsing error for [1234,5678]: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace bf::analytics
