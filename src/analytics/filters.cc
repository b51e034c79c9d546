/*
 * Decides which query events become samples, each filter adding to or removing from the bits set
 * by those before it. Order matters: the limiter acts only on samples already marked important,
 * and the final drop looks at whether anything earlier chose the event. Several filters remember,
 * per query or per query and user, the time of their last decision in a fixed-size sketch, in
 * seconds or minutes. Factories return the dummy filter for a switched-off option and an error for
 * a bad pattern or sketch size. Only the shared random source is locked.
 */
#include "analytics/filters.h"

#include <mutex>
#include <random>

#include <re2/re2.h>

#include "common/format.h"
#include "digest/ident.h"
#include "log/log.h"

namespace bf::analytics {

namespace {

// Whole Unix seconds, as the filters keep them.
std::uint32_t ts(Time now) {
  // Narrowed to 32 bits; elapsed times are therefore taken by unsigned subtraction, which stays
  // right across a wrap.
  return static_cast<std::uint32_t>(now.unix());
}

// The process-wide pseudo-random source, seeded from the clock; shared by
// every filter chain, so it is locked.
double processUniform() {
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<std::uint64_t>(Time::now().unixNanos()));
  static std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard lock(mu);
  return dist(gen);
}

// Returns null and fills error on a bad pattern; RE2's own logging is off because the caller
// reports the error.
std::unique_ptr<re2::RE2> compile(const std::string& pattern, std::string* error) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

bool search(const re2::RE2& re, std::string_view text) {
  // PartialMatch is unanchored, so a match anywhere in the text counts.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

FilterResult EligibleFilter::Check(Time, Event& event, FilterResult r) {
  const auto& action = event.Action();
  if ((action != "query" && action != "execute") || event.IsCursorOp()) return r.with(FilterResult::kDrop);
  if (event.TextIsEmpty()) return r.with(FilterResult::kUnimportant);
  for (const auto& tag : event.Tags()) {
    if (tag.Name == "bfopts" && tag.Value == "sampleexplain") return r.with(FilterResult::kDrop);
  }
  return r;
}

FilterResult LongRunningFilter::Check(Time, Event& event, FilterResult r) {
  const auto d = event.Duration();
  // Compared in seconds and strictly: a duration equal to the threshold is not sampled.
  if (static_cast<double>(d.nanoseconds()) / 1e9 > threshold_) {
    return r.with(FilterResult::kSample | FilterResult::kImportant);
  }
  // 1 µs is the decoder's duration for a statement whose end was not seen.
  if (d.nanoseconds() == 0 || d.nanoseconds() == 1000) return r.with(FilterResult::kUnimportant);
  return r;
}

Result<FilterPtr> ProbabilityFilter::New(double sampleIntervalSeconds, std::int64_t slots, Uniform uniform) {
  // Written as a negated comparison so that NaN also switches the filter off.
  if (!(sampleIntervalSeconds >= 1) || slots <= 0) return DummyFilter::instance();
  auto sketch = lastseen32::Sketch::NewSketch(static_cast<std::uint64_t>(slots));
  if (!sketch) return sketch.error();
  if (!uniform) uniform = processUniform;
  return FilterPtr(new ProbabilityFilter(sampleIntervalSeconds, std::move(*sketch), std::move(uniform)));
}

FilterResult ProbabilityFilter::Check(Time now, Event& event, FilterResult r) {
  const std::uint32_t t = ts(now);
  const std::uint64_t id = event.QueryID();
  const std::uint32_t last = sketch_.Lookup(id);
  // The query already had its decision in this second; no new draw is made.
  if (last == t) return r;
  const double diff = static_cast<double>(static_cast<std::uint32_t>(t - last));
  // Returns before the sketch is updated, so the time since the last decision keeps growing for
  // unimportant events until a full interval has passed.
  if (r.Unimportant() && diff < sampleInterval_) return r;
  // With an interval of 60 and 15 seconds elapsed, 0.25 >= 1 - u holds for u >= 0.75, a chance of
  // one in four. From 60 seconds on it always holds, as 1 - u is at most 1.
  if (diff / sampleInterval_ >= 1.0 - uniform_()) {
    // The first hit in a new second refills the allowance of 5, which all queries share.
    if (rateLimitTime_ != t) {
      rateLimitTime_ = t;
      rateLimitRemaining_ = 5;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.with(FilterResult::kSample);
    }
  }
  // Recorded even when the draw failed or the allowance was used up, so the next chance grows from
  // this moment.
  sketch_.Update(id, t);
  return r;
}

FilterResult ErrorFilter::Check(Time, Event& event, FilterResult r) {
  if (!event.Error().empty() || event.Warnings() != 0) return r.with(FilterResult::kSample | FilterResult::kImportant);
  return r;
}

Result<FilterPtr> LimitFilter::New(std::int64_t perMinute) {
  if (perMinute < 1) return DummyFilter::instance();
  auto sketch = lastseen32::Sketch::NewSketch(static_cast<std::uint64_t>(perMinute));
  if (!sketch) return sketch.error();
  // Clamped so that a huge option value does not wrap when stored in 32 bits.
  const auto max = static_cast<std::uint32_t>(std::min<std::int64_t>(perMinute, UINT32_MAX));
  return FilterPtr(new LimitFilter(std::move(*sketch), max));
}

FilterResult LimitFilter::Check(Time now, Event& event, FilterResult r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audited = r.Audit();
  // A reference, so the refill and the decrement below act on the allowance that was chosen.
  std::uint32_t& counter = audited ? auditedRemaining_ : remaining_;
  const auto minute = static_cast<std::uint32_t>(now.unix() / 60);
  // Trades SAMPLE for RATELIMITED and leaves the other bits, so the event still shows as
  // important.
  const auto limited = r.without(FilterResult::kSample).with(FilterResult::kRateLimited);
  // A new minute refills both allowances. They are at least 1 then, so the zero test is needed
  // only within the same minute.
  if (minute != last_) {
    last_ = minute;
    remaining_ = max_;
    auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", event.QueryID(), event.Action());
    return limited;
  }
  if (!audited) {
    // Stands before the decrement, so repeats of a query within the minute do not use up the
    // allowance of others.
    if (sampled_.Lookup(event.QueryID()) == last_) return limited;
    sampled_.Update(event.QueryID(), last_);
  }
  --counter;
  return r;
}

AuditFilter::AuditFilter(lastseen32::Sketch sampled, std::unique_ptr<re2::RE2> pattern)
    : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}
// Defined here, where RE2 is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it. The same holds for PatternFilter.
AuditFilter::~AuditFilter() = default;

Result<FilterPtr> AuditFilter::New(const std::string& pattern) {
  std::string error;
  auto re = compile(pattern, &error);
  if (!re) return Error("Invalid audit pattern: " + error);
  auto sketch = lastseen32::Sketch::NewSketch(128);
  if (!sketch) return sketch.error();
  return FilterPtr(new AuditFilter(std::move(*sketch), std::move(re)));
}

FilterResult AuditFilter::Check(Time now, Event& event, FilterResult r) {
  const std::uint64_t id = event.QueryID();
  // Ids that matched once are remembered and skip the expression afterwards; ids that did not
  // match are tested again on each event.
  if (!audited_.contains(id)) {
    if (!search(*pattern_, event.Text())) return r;
    audited_.insert(id);
  }
  const std::uint32_t t = ts(now);
  // A stored time equal to or later than now counts as sampled, so a clock that steps back does
  // not give extra samples.
  if (sampled_.Lookup(id) >= t) {
    return r.with(FilterResult::kImportant | FilterResult::kAudit | FilterResult::kRateLimited);
  }
  sampled_.Update(id, t);
  return r.with(FilterResult::kSample | FilterResult::kImportant | FilterResult::kAudit);
}

Result<FilterPtr> AuditFirst::New(std::int64_t slots) {
  // A negative count becomes 0 first; cast directly, it would turn into a huge unsigned size.
  auto sketch = lastseen32::Sketch::NewSketch(static_cast<std::uint64_t>(std::max<std::int64_t>(slots, 0)));
  if (!sketch) return sketch.error();
  return FilterPtr(new AuditFirst(std::move(*sketch)));
}

FilterResult AuditFirst::Check(Time now, Event& event, FilterResult r) {
  const std::uint64_t id = event.QueryID();
  std::string keyBytes(8, '\0');
  // Writes the id as 8 bytes, highest first. The fixed width keeps the id and the user name that
  // follows from running into each other.
  for (int i = 0; i < 8; ++i) keyBytes[i] = static_cast<char>(id >> (56 - 8 * i));
  keyBytes += event.User();
  const std::uint32_t t = ts(now);
  // The time is updated on each event, sampled or not, so a pair seen every 50 minutes is not
  // audited again.
  const std::uint32_t last = sketch_.LookupAndUpdate(ident::Id(keyBytes), t);
  if (static_cast<std::uint32_t>(t - last) < 3600) return r;
  return r.with(FilterResult::kSample | FilterResult::kImportant | FilterResult::kAudit);
}

FilterPtr DebugQueriesFilter::New(const std::set<std::uint64_t>& queryIds) {
  std::set<std::uint64_t> ids;
  for (auto id : queryIds) {
    // Id 0 is left out, so events with that id never match the list.
    if (id != 0) ids.insert(id);
  }
  if (ids.empty()) return DummyFilter::instance();
  return FilterPtr(new DebugQueriesFilter(std::move(ids)));
}

FilterResult DebugQueriesFilter::Check(Time, Event& event, FilterResult r) {
  if (ids_.contains(event.QueryID())) return r.with(FilterResult::kSample | FilterResult::kImportant);
  return r;
}

FilterResult DropUnsampledFilter::Check(Time, Event&, FilterResult r) {
  // Belongs after the filters that sample; placed earlier, it would drop events they were still to
  // choose.
  if (!r.Sample()) return r.with(FilterResult::kDrop);
  return r;
}

PatternFilter::PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist)
    : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
PatternFilter::~PatternFilter() = default;

Result<std::shared_ptr<PatternFilter>> PatternFilter::New(const std::string& whitelist, const std::string& blacklist) {
  std::unique_ptr<re2::RE2> white, black;
  std::string error;
  // An empty text leaves the pointer null, which CanSample reads as no such list.
  if (!whitelist.empty()) {
    white = compile(whitelist, &error);
    if (!white) return Error("Invalid whitelist pattern: " + error);
  }
  if (!blacklist.empty()) {
    black = compile(blacklist, &error);
    if (!black) return Error("Invalid blacklist pattern: " + error);
  }
  return std::shared_ptr<PatternFilter>(new PatternFilter(std::move(white), std::move(black)));
}

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist is tested first and wins when a text matches both lists.
  if (blacklist_ && search(*blacklist_, text)) return false;
  return !whitelist_ || search(*whitelist_, text);
}

FilterResult PatternFilter::Check(Time, Event& event, FilterResult r) {
  if (CanSample(event.Text())) return r;
  // Adds only DROP; a SAMPLE bit set earlier stays, so callers have to test Drop as well.
  return r.with(FilterResult::kDrop);
}

}  // namespace bf::analytics
