#include "top/statement_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace bf::top {

namespace {

constexpr std::array<std::pair<SortKey, std::string_view>, 6> kSortKeys = {{{SortKey::Total, "total"},
                                                                           {SortKey::Calls, "calls"},
                                                                           {SortKey::Mean, "mean"},
                                                                           {SortKey::P99, "p99"},
                                                                           {SortKey::Errors, "errors"},
                                                                           {SortKey::Rows, "rows"}}};

constexpr std::array<double, kBands - 1> kBandBounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.02,
                                                        0.04,   0.08,   0.16,  0.32,  0.64, 1.0};

constexpr std::string_view kMalformedDigest = "malformed query";
constexpr std::size_t kMaxMalformedText = 200;

// 2^24 bits: with a million statements folded away, a newcomer is taken for
// one of them about once in 200.
constexpr std::size_t kFoldedBitsLog2 = 24;

// The action letters the agent's per-statement metrics know.
bool knownAction(char c) {
  return c == 'q' || c == 'e' || c == 'f' || c == 'p' || c == 'c';
}

std::string cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // Whole UTF-8 characters only.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A name counted in a short list; past `max` names the rest go to "…".
void countShort(NameCounts& v, std::string_view name, std::uint64_t n, std::size_t max) {
  for (auto& [k, c] : v)
    if (k == name) {
      c += n;
      return;
    }
  if (v.size() + 1 < max) {
    v.emplace_back(std::string(name), n);
    return;
  }
  if (v.size() + 1 == max) v.emplace_back("\u2026", 0);
  v.back().second += n;
}

}  // namespace

std::int64_t nearestRank(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

std::string_view sortKeyName(SortKey key) {
  for (const auto& [k, name] : kSortKeys)
    if (k == key) return name;
  return "total";
}

std::optional<SortKey> parseSortKey(std::string_view name) {
  for (const auto& [k, n] : kSortKeys)
    if (n == name) return k;
  return std::nullopt;
}

double sortValue(const StatementRow& r, SortKey key) {
  switch (key) {
    case SortKey::Total:
      return r.totalUs;
    case SortKey::Calls:
      return static_cast<double>(r.calls);
    case SortKey::Mean:
      return r.meanUs;
    case SortKey::P99:
      return r.p99Us;
    case SortKey::Errors:
      return static_cast<double>(r.errors);
    case SortKey::Rows:
      return static_cast<double>(r.rows);
  }
  return 0;
}

const std::array<double, kBands - 1>& bandBounds() {
  return kBandBounds;
}

std::size_t bandOf(std::int64_t nanos) {
  if (nanos <= 1000) return kBands;
  const double seconds = static_cast<double>(nanos) / 1e9;
  for (std::size_t i = 0; i < kBandBounds.size(); ++i)
    if (kBandBounds[i] >= seconds) return i;
  return kBands - 1;
}

std::string queryIdHex(std::uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

std::string clientOf(std::string_view origin) {
  if (!origin.empty() && origin.front() == '[') {
    const std::size_t close = origin.find(']');
    if (close != std::string_view::npos) return std::string(origin.substr(1, close - 1));
  }
  const std::size_t colon = origin.rfind(':');
  if (colon != std::string_view::npos && origin.find(':') == colon) return std::string(origin.substr(0, colon));
  return std::string(origin);
}

void Bucket::merge(const Bucket& other) {
  calls += other.calls;
  errors += other.errors;
  durationNs += other.durationNs;
  latency.merge(other.latency);
}

Bucket& Timeline::at(std::uint32_t index) {
  // Events come nearly in time order: the last period is the usual one.
  if (!buckets_.empty() && buckets_.back().first == index) return buckets_.back().second;
  if (buckets_.empty() || buckets_.back().first < index) return buckets_.emplace_back(index, Bucket{}).second;
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), index,
                             [](const std::pair<std::uint32_t, Bucket>& b, std::uint32_t i) { return b.first < i; });
  if (it != buckets_.end() && it->first == index) return it->second;
  return buckets_.insert(it, {index, Bucket{}})->second;
}

void Timeline::coarsen() {
  std::vector<std::pair<std::uint32_t, Bucket>> out;
  out.reserve(buckets_.size());
  for (auto& [index, bucket] : buckets_) {
    const std::uint32_t to = index / 2;
    if (!out.empty() && out.back().first == to)
      out.back().second.merge(bucket);
    else
      out.emplace_back(to, std::move(bucket));
  }
  buckets_ = std::move(out);
}

void Timeline::merge(const Timeline& other) {
  for (const auto& [index, b] : other.buckets_) at(index).merge(b);
}

std::size_t QueryAggregate::KeyHash::operator()(const KeyView& k) const {
  std::size_t h = std::hash<std::string_view>()(k.user);
  h = h * 1000003 ^ std::hash<std::string_view>()(k.database);
  return static_cast<std::size_t>(mix(k.queryId ^ (static_cast<std::uint64_t>(h) * 31 + k.action)));
}

QueryAggregate::QueryAggregate(std::size_t keep, bool timeline)
    : keep_(std::max<std::size_t>(1, keep)), keepTimeline_(timeline) {
  slowest_.reserve(kSlowest);
}

QueryAggregate::~QueryAggregate() = default;
QueryAggregate::QueryAggregate(QueryAggregate&&) noexcept = default;
QueryAggregate& QueryAggregate::operator=(QueryAggregate&&) noexcept = default;

double QueryAggregate::periodSeconds() const {
  if (!seen_) return 0;
  return std::max(0.001, (last_ - first_).seconds());
}

std::uint32_t QueryAggregate::bucketIndex(bf::Time t) {
  const std::int64_t ms = t.unixNanos() / 1000000;
  if (ms <= originMs_) return 0;
  std::int64_t index = (ms - originMs_) / bucketMs_;
  while (index >= kMaxBuckets) {
    // Wider periods: the origin stays a multiple of the new width, so that
    // period i and i+1 of the old width become one.
    if ((originMs_ / bucketMs_) % 2 != 0) {
      // Shift every index by one old period so that pairs line up.
      originMs_ -= bucketMs_;
      auto shift = [](Timeline& tl) {
        Timeline moved;
        for (auto& [i, b] : tl.buckets()) moved.at(i + 1).merge(b);
        tl = std::move(moved);
      };
      shift(timeline_);
      for (auto& s : slots_) shift(s->timeline);
    }
    timeline_.coarsen();
    for (auto& s : slots_) s->timeline.coarsen();
    bucketMs_ *= 2;
    index = (ms - originMs_) / bucketMs_;
  }
  return static_cast<std::uint32_t>(index);
}

void QueryAggregate::swapHeap(std::size_t a, std::size_t b) {
  std::swap(heap_[a], heap_[b]);
  heapPos_[heap_[a]] = static_cast<std::uint32_t>(a);
  heapPos_[heap_[b]] = static_cast<std::uint32_t>(b);
}

void QueryAggregate::siftDown(std::size_t at) {
  for (;;) {
    const std::size_t l = 2 * at + 1;
    if (l >= heap_.size()) return;
    std::size_t least = l;
    if (l + 1 < heap_.size() && weight(heap_[l + 1]) < weight(heap_[l])) least = l + 1;
    if (weight(heap_[least]) >= weight(heap_[at])) return;
    swapHeap(at, least);
    at = least;
  }
}

void QueryAggregate::siftUp(std::size_t at) {
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (weight(heap_[parent]) <= weight(heap_[at])) return;
    swapHeap(at, parent);
    at = parent;
  }
}

void QueryAggregate::foldAway(StatementStats& s) {
  if (!other_) {
    other_ = std::make_unique<StatementStats>();
    other_->action = "other";
  }
  StatementStats& o = *other_;
  o.calls += s.calls;
  o.errors += s.errors;
  o.rows += s.rows;
  o.totalNs += s.totalNs;
  o.maxNs = std::max(o.maxNs, s.maxNs);
  o.latency.merge(s.latency);
  for (std::size_t i = 0; i < kBands; ++i) o.bands[i] += s.bands[i];
  for (const auto& e : s.errorCodes) {
    auto it = std::find_if(o.errorCodes.begin(), o.errorCodes.end(), [&](const auto& x) { return x.code == e.code; });
    if (it == o.errorCodes.end())
      o.errorCodes.push_back(e);
    else
      it->count += e.count;
  }
  o.timeline.merge(s.timeline);
  ++folded_;
  if (foldedBits_.empty()) foldedBits_.assign((std::size_t{1} << kFoldedBitsLog2) / 64, 0);
  const std::uint64_t h = KeyHash()(KeyView{s.queryId, s.action[0], s.user, s.database});
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t bit = mix(h + static_cast<std::uint64_t>(k) * 0x9e3779b97f4a7c15ULL) >> (64 - kFoldedBitsLog2);
    foldedBits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

std::uint32_t QueryAggregate::slotFor(query::QueryEvent& event, const KeyView& key, std::string_view digest) {
  auto it = index_.find(key);
  if (it != index_.end()) return it->second;

  std::uint32_t slot = 0;
  std::int64_t floor = 0;
  if (slots_.size() < keep_) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(std::make_unique<StatementStats>());
    heapPos_.push_back(static_cast<std::uint32_t>(heap_.size()));
    heap_.push_back(slot);
  } else {
    // The least weighty statement makes room; the newcomer inherits its
    // weight, so that it is not pushed out again before it had a chance.
    slot = heap_.front();
    StatementStats& old = *slots_[slot];
    floor = weight(slot);
    index_.erase(KeyView{old.queryId, old.action[0], old.user, old.database});
    foldAway(old);
    *slots_[slot] = StatementStats{};
  }
  StatementStats& s = *slots_[slot];
  s.action = event.Action();
  s.queryId = key.queryId;
  s.digest = digest;
  s.example = cut(event.Text(), kMaxExampleText);
  s.user = key.user;
  s.database = key.database;
  s.floorNs = floor;
  if (!foldedBits_.empty()) {
    const std::uint64_t h = KeyHash()(key);
    bool all = true;
    for (int k = 0; k < 3 && all; ++k) {
      const std::uint64_t bit = mix(h + static_cast<std::uint64_t>(k) * 0x9e3779b97f4a7c15ULL) >> (64 - kFoldedBitsLog2);
      all = (foldedBits_[bit / 64] >> (bit % 64)) & 1;
    }
    s.complete = !all;
  }
  index_.emplace(KeyView{s.queryId, s.action[0], s.user, s.database}, slot);
  if (floor > 0)
    siftDown(heapPos_[slot]);
  else
    siftUp(heapPos_[slot]);
  return slot;
}

NameStats& QueryAggregate::nameStats(std::map<std::string, NameStats>& m, const std::string& name) {
  auto it = m.find(name);
  if (it != m.end()) return it->second;
  if (m.size() >= kMaxNames) return m["(other)"];
  return m.emplace(name, NameStats{}).first->second;
}

void QueryAggregate::countSlow(query::QueryEvent& event, std::uint64_t queryId, std::int64_t ns) {
  auto later = [](const SlowCall& a, const SlowCall& b) { return a.durationNs > b.durationNs; };
  if (slowest_.size() == kSlowest) {
    if (ns <= slowest_.front().durationNs) return;
    std::pop_heap(slowest_.begin(), slowest_.end(), later);
    slowest_.pop_back();
  }
  SlowCall c;
  c.durationNs = ns;
  c.startUnixNs = event.Timestamp().unixNanos();
  c.action = event.Action();
  c.queryId = queryId;
  c.user = event.User();
  c.database = event.Database();
  c.application = event.ApplicationName();
  c.client = clientOf(event.Origin());
  c.text = cut(event.Text(), kMaxSlowText);
  slowest_.push_back(std::move(c));
  std::push_heap(slowest_.begin(), slowest_.end(), later);
}

void QueryAggregate::add(query::QueryEvent& event) {
  if (event.IsBlacklisted()) return;
  const std::string& action = event.Action();
  if (action.empty() || !knownAction(action[0])) return;
  ++events_;

  const bf::Time start = event.Timestamp();
  const bf::Duration duration = event.Duration();
  const bf::Time end = start + (duration.nanoseconds() > 0 ? duration : bf::Duration());
  if (!seen_) {
    seen_ = true;
    first_ = start;
    last_ = end;
    originMs_ = start.unixNanos() / 1000000 / kFirstBucketMs * kFirstBucketMs;
  } else {
    if (start < first_) first_ = start;
    if (end > last_) last_ = end;
  }

  // The decoder files every statement the server could not parse under one
  // "malformed query" digest; here each text is a statement of its own, so
  // that the report tells the syntax errors apart.
  std::uint64_t queryId = event.QueryID();
  std::string_view digest = event.Digest();
  std::string malformed;
  if (digest == kMalformedDigest) {
    const std::string& text = event.Text();
    queryId = mix(std::hash<std::string_view>()(text) ^ 0x6d616c666f726d65ULL);
    malformed = std::string(kMalformedDigest) + ": " + cut(text, kMaxMalformedText);
    digest = malformed;
  }
  const KeyView key{queryId, action[0], event.User(), event.Database()};
  const std::uint32_t slot = slotFor(event, key, digest);
  StatementStats& s = *slots_[slot];
  const std::string client = clientOf(event.Origin());

  const bool measured = action[0] == 'c' || (duration.nanoseconds() > 0 && !event.IsCursorOp());
  Bucket* total = nullptr;
  Bucket* own = nullptr;
  if (keepTimeline_) {
    const std::uint32_t index = bucketIndex(start);
    total = &timeline_.at(index);
    own = &s.timeline.at(index);
  }
  NameStats* names[] = {&nameStats(users_, event.User()), &nameStats(databases_, event.Database()),
                        &nameStats(applications_, event.ApplicationName()), &nameStats(clients_, client)};
  for (NameStats* n : names) ++n->events;
  if (measured) {
    const std::int64_t ns = duration.nanoseconds();
    ++s.calls;
    ++calls_;
    s.totalNs += ns;
    s.maxNs = std::max(s.maxNs, ns);
    s.latency.add(ns);
    if (keepTimeline_) {
      for (Bucket* b : {total, own}) {
        ++b->calls;
        b->durationNs += ns;
        b->latency.add(ns);
      }
    }
    if (const std::size_t band = bandOf(ns); band < kBands) {
      ++bandCounts_[band];
      ++s.bands[band];
    }
    for (NameStats* n : names) {
      ++n->calls;
      n->totalNs += ns;
    }
    countSlow(event, queryId, ns);
    if (ns > 0) siftDown(heapPos_[slot]);
  }
  s.rows += event.AffectedRows();
  countShort(s.applications, event.ApplicationName(), 1, kMaxNamesPerStatement);
  countShort(s.clients, client, 1, kMaxNamesPerStatement);

  const std::string& error = event.Error();
  if (!error.empty()) {
    ++s.errors;
    ++errors_;
    if (total) ++total->errors;
    if (own) ++own->errors;
    for (NameStats* n : names) ++n->errors;
    // Several codes of one statement are joined by "_".
    std::string_view rest = error;
    bool first = true;
    while (!rest.empty()) {
      const std::size_t sep = rest.find('_');
      const std::string_view code = rest.substr(0, sep);
      if (!code.empty()) countError(code, s, event, first);
      first = false;
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
}

void QueryAggregate::countError(std::string_view code, StatementStats& s, query::QueryEvent& event, bool first) {
  // The event keeps the message of its first error only.
  const std::string message = first ? event.ErrorMessage() : std::string();
  auto own = std::find_if(s.errorCodes.begin(), s.errorCodes.end(), [&](const auto& e) { return e.code == code; });
  if (own != s.errorCodes.end()) {
    ++own->count;
    if (own->message.empty()) own->message = message;
  } else {
    s.errorCodes.push_back({std::string(code), 1, message});
  }

  auto it = errorCodes_.find(std::string(code));
  if (it == errorCodes_.end()) {
    it = errorCodes_.emplace(std::string(code), ErrorCodeStats{}).first;
    it->second.code = std::string(code);
  }
  ErrorCodeStats& e = it->second;
  ++e.count;
  if (e.message.empty()) e.message = message;
  if (e.examples.size() < kMaxErrorExamples &&
      std::none_of(e.examples.begin(), e.examples.end(), [&](const auto& x) { return x.digest == s.digest; })) {
    e.examples.push_back({s.digest, cut(event.Text(), kMaxExampleText)});
  }
}

StatementRow QueryAggregate::rowOf(const std::vector<StatementStats*>& group) {
  StatementRow r;
  const StatementStats& head = *group.front();
  r.action = head.action;
  r.queryId = head.queryId;
  r.digest = head.digest;
  r.example = head.example;
  r.user = head.user;
  r.database = head.database;
  r.users = r.databases = 1;
  std::int64_t totalNs = 0;
  std::int64_t maxNs = 0;
  DurationQuantiles merged;
  DurationQuantiles* latency = &group.front()->latency;
  if (group.size() > 1) {
    std::vector<std::string_view> users, databases;
    for (const StatementStats* s : group) {
      users.push_back(s->user);
      databases.push_back(s->database);
      merged.merge(s->latency);
    }
    std::sort(users.begin(), users.end());
    std::sort(databases.begin(), databases.end());
    r.users = static_cast<std::size_t>(std::unique(users.begin(), users.end()) - users.begin());
    r.databases = static_cast<std::size_t>(std::unique(databases.begin(), databases.end()) - databases.begin());
    if (r.users > 1) r.user.clear();
    if (r.databases > 1) r.database.clear();
    latency = &merged;
  }
  for (const StatementStats* s : group) {
    r.calls += s->calls;
    r.errors += s->errors;
    r.rows += s->rows;
    totalNs += s->totalNs;
    maxNs = std::max(maxNs, s->maxNs);
    r.complete = r.complete && s->complete;
    for (std::size_t i = 0; i < kBands; ++i) r.bands[i] += s->bands[i];
    for (const auto& e : s->errorCodes) {
      auto it = std::find_if(r.errorCodes.begin(), r.errorCodes.end(), [&](const auto& x) { return x.code == e.code; });
      if (it == r.errorCodes.end())
        r.errorCodes.push_back(e);
      else
        it->count += e.count;
    }
    for (const auto& [name, n] : s->applications) countShort(r.applications, name, n, kMaxNamesPerStatement);
    for (const auto& [name, n] : s->clients) countShort(r.clients, name, n, kMaxNamesPerStatement);
  }
  auto byCount = [](const auto& a, const auto& b) { return a.second > b.second; };
  std::stable_sort(r.applications.begin(), r.applications.end(), byCount);
  std::stable_sort(r.clients.begin(), r.clients.end(), byCount);
  r.callsPerSec = seen_ ? static_cast<double>(r.calls) / periodSeconds() : 0;
  r.totalUs = static_cast<double>(totalNs) / 1000.0;
  r.meanUs = r.calls > 0 ? r.totalUs / static_cast<double>(r.calls) : 0;
  r.p50Us = latency->quantile(0.5) / 1000.0;
  r.p99Us = latency->quantile(0.99) / 1000.0;
  r.maxUs = static_cast<double>(maxNs) / 1000.0;
  return r;
}

std::vector<StatementRow> QueryAggregate::top(SortKey key, std::size_t limit, bool fold) {
  std::vector<StatementRow> rows;
  rows.reserve(slots_.size());
  if (fold) {
    std::map<std::pair<std::uint64_t, char>, std::vector<StatementStats*>> groups;
    for (const auto& s : slots_) groups[{s->queryId, s->action[0]}].push_back(s.get());
    for (const auto& [k, group] : groups) rows.push_back(rowOf(group));
  } else {
    for (const auto& s : slots_) rows.push_back(rowOf({s.get()}));
  }
  auto value = [key](const StatementRow& r) { return sortValue(r, key); };
  auto order = [&](const StatementRow& a, const StatementRow& b) {
    return std::make_tuple(value(a), a.totalUs, a.queryId, a.action, a.user, a.database) >
           std::make_tuple(value(b), b.totalUs, b.queryId, b.action, b.user, b.database);
  };
  if (limit != 0 && limit < rows.size()) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end(), order);
    rows.resize(limit);
  } else {
    std::sort(rows.begin(), rows.end(), order);
  }
  return rows;
}

const StatementStats* QueryAggregate::find(const std::string& action, std::uint64_t queryId, const std::string& user,
                                           const std::string& database) const {
  if (action.empty()) return nullptr;
  auto it = index_.find(KeyView{queryId, action[0], user, database});
  if (it != index_.end()) return slots_[it->second].get();
  if (user.empty() && database.empty())
    for (const auto& s : slots_)
      if (s->queryId == queryId && s->action[0] == action[0]) return s.get();
  return nullptr;
}

std::optional<StatementRow> QueryAggregate::row(const std::string& action, std::uint64_t queryId,
                                                const std::string& user, const std::string& database) {
  if (action.empty()) return std::nullopt;
  std::vector<StatementStats*> group;
  if (auto it = index_.find(KeyView{queryId, action[0], user, database}); it != index_.end()) {
    group.push_back(slots_[it->second].get());
  } else if (user.empty() && database.empty()) {
    for (const auto& s : slots_)
      if (s->queryId == queryId && s->action[0] == action[0]) group.push_back(s.get());
  }
  if (group.empty()) return std::nullopt;
  return rowOf(group);
}

Timeline QueryAggregate::timelineOf(const StatementRow& row, bool folded) const {
  Timeline out;
  for (const auto& s : slots_) {
    if (s->queryId != row.queryId || s->action != row.action) continue;
    if (!folded && (s->user != row.user || s->database != row.database)) continue;
    out.merge(s->timeline);
  }
  return out;
}

std::optional<StatementRow> QueryAggregate::other() {
  if (!other_) return std::nullopt;
  StatementRow r = rowOf({other_.get()});
  r.digest = "(" + std::to_string(folded_) + " statements not kept)";
  r.users = r.databases = 0;
  r.complete = false;
  return r;
}

std::vector<std::pair<double, std::uint64_t>> QueryAggregate::latencyBands() const {
  std::vector<std::pair<double, std::uint64_t>> out;
  for (std::size_t i = 0; i < kBands; ++i)
    out.emplace_back(i + 1 < kBands ? kBandBounds[i] * 1e6 : HUGE_VAL, bandCounts_[i]);
  return out;
}

std::vector<ErrorCodeStats> QueryAggregate::errorCodes() const {
  std::vector<ErrorCodeStats> out;
  for (const auto& [code, e] : errorCodes_) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

std::vector<SlowCall> QueryAggregate::slowest() const {
  std::vector<SlowCall> out = slowest_;
  std::sort(out.begin(), out.end(), [](const SlowCall& a, const SlowCall& b) {
    return std::tie(b.durationNs, a.startUnixNs) < std::tie(a.durationNs, b.startUnixNs);
  });
  return out;
}

}  // namespace bf::top
