#include "exporter/statementtable.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <tuple>

namespace bf::exporter {

namespace {

// A digest cut to the label bound, never in the middle of a UTF-8 sequence
// that would otherwise have been whole.
std::string_view cutDigest(std::string_view d) {
  if (d.size() <= kDigestLabelMax) return d;
  std::size_t n = kDigestLabelMax;
  std::size_t back = 0;
  // Steps back while the first byte left out is a continuation byte. With a three-byte character
  // starting at 511, d[512] is one and d[511] is not, so 511 bytes are kept. The early return
  // above keeps d[n] in range.
  while (n > 0 && back < 3 && (static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  if ((static_cast<unsigned char>(d[n]) & 0xC0) == 0x80) n = kDigestLabelMax;  // not UTF-8 anyway
  return d.substr(0, n);
}

bool validSqlstate(std::string_view c) {
  if (c.size() != 5) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'); });
}

}  // namespace

std::size_t LatencyBand(std::int64_t durationNs) {
  const double s = static_cast<double>(durationNs) / 1e9;
  // Bounds are inclusive. 3 ms is 0.003 s, above 0.001 and within 0.005, so band 3; 2 s passes
  // every bound and gets index 12, the open band.
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (s <= kLatencyBounds[i]) return i;
  }
  return kLatencyBounds.size();
}

void StatementCounters::add(const StatementCounters& o) {
  calls += o.calls;
  durationNs += o.durationNs;
  rows += o.rows;
  errors += o.errors;
  warnings += o.warnings;
  for (std::size_t i = 0; i < bands.size(); ++i) bands[i] += o.bands[i];
}

std::size_t StatementTable::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::uint64_t>{}(k.queryId);
  const auto mix = [&h](std::string_view s) { h ^= std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.db);
  mix(k.user);
  mix(k.verb);
  return h;
}

StatementTable::StatementTable(std::size_t maxSeries, Duration minSeriesAge, Clock clock)
    : maxSeries_(maxSeries),
      maxCandidates_(std::clamp<std::size_t>(maxSeries * 4, kMinCandidates, kMaxCandidates)),
      minAgeNs_(std::max<std::int64_t>(minSeriesAge.nanoseconds(), 0)),
      clock_(clock ? std::move(clock) : Clock([] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      })) {
  // Room for a usual workload up front; a very large bound costs memory only
  // as statements arrive.
  slots_.heap.reserve(std::min<std::size_t>(maxSeries, 4096));
  slots_.index.reserve(std::min<std::size_t>(maxSeries, 4096));
}

StatementTable::Entry& StatementTable::Pool::add(const Key& key, std::string_view digest, std::uint64_t weight) {
  const std::size_t i = entries.size();
  Entry& e = entries.emplace_back();
  e.queryId = key.queryId;
  e.db.assign(key.db);
  e.user.assign(key.user);
  e.verb.assign(key.verb);
  e.digest.assign(cutDigest(digest));
  e.weight = weight;
  e.heapPos = heap.size();
  heap.push_back(i);
  index.emplace(e.key(), i);
  siftUp(e.heapPos);
  return e;
}

void StatementTable::Pool::rekey(Entry& e, const Key& key, std::string_view digest) {
  auto node = index.extract(e.key());
  e.queryId = key.queryId;
  e.db.assign(key.db);
  e.user.assign(key.user);
  e.verb.assign(key.verb);
  e.digest.assign(cutDigest(digest));
  node.key() = e.key();
  index.insert(std::move(node));
}

void StatementTable::Pool::siftDown(std::size_t pos) {
  const std::size_t n = heap.size();
  for (;;) {
    const std::size_t l = 2 * pos + 1;
    if (l >= n) break;
    std::size_t least = l;
    if (l + 1 < n && entries[heap[l + 1]].weight < entries[heap[l]].weight) least = l + 1;
    if (entries[heap[pos]].weight <= entries[heap[least]].weight) break;
    std::swap(heap[pos], heap[least]);
    entries[heap[pos]].heapPos = pos;
    entries[heap[least]].heapPos = least;
    pos = least;
  }
}

void StatementTable::Pool::siftUp(std::size_t pos) {
  while (pos > 0) {
    const std::size_t parent = (pos - 1) / 2;
    if (entries[heap[parent]].weight <= entries[heap[pos]].weight) break;
    std::swap(heap[parent], heap[pos]);
    entries[heap[parent]].heapPos = parent;
    entries[heap[pos]].heapPos = pos;
    pos = parent;
  }
}

StatementTable::Entry& StatementTable::candidate(const Key& key, std::string_view digest, std::uint64_t weight) {
  if (auto it = candidates_.index.find(key); it != candidates_.index.end()) {
    Entry& c = candidates_.entries[it->second];
    c.weight += weight;
    candidates_.siftDown(c.heapPos);
    return c;
  }
  if (candidates_.entries.size() < maxCandidates_) return candidates_.add(key, digest, weight);
  // Space-saving: the newcomer takes the least candidate's place and estimate.
  Entry& c = candidates_.top();
  candidates_.rekey(c, key, digest);
  c.weight += weight;
  candidates_.siftDown(0);
  return c;
}

StatementTable::Entry* StatementTable::maybePromote(Entry& c) {
  if (c.weight <= slots_.top().weight) return nullptr;
  const std::int64_t now = clock_();
  // Back too soon after its series ended: only as a clearly heavier one.
  const bool returning = c.leftNs != INT64_MIN && now - c.leftNs < minAgeNs_;
  if (c.weight <= placeFloor_[returning] && now < nextAgeNs_) return nullptr;
  // The place to take: the least-time series of age, else a young one of
  // less than half the candidate's time.
  const auto twice = [](std::uint64_t w) { return w > UINT64_MAX / 2 ? UINT64_MAX : 2 * w; };
  Entry* victim = nullptr;
  Entry* young = nullptr;
  std::uint64_t floor = UINT64_MAX;
  std::int64_t nextAge = INT64_MAX;
  for (Entry& e : slots_.entries) {
    if (now - e.enteredNs >= minAgeNs_) {
      const std::uint64_t need = returning ? twice(e.weight) : e.weight;
      floor = std::min(floor, need);
      if (need < c.weight && (victim == nullptr || e.weight < victim->weight)) victim = &e;
    } else {
      floor = std::min(floor, twice(e.weight));
      nextAge = std::min(nextAge, e.enteredNs + minAgeNs_);
      if (twice(e.weight) < c.weight && (young == nullptr || e.weight < young->weight)) young = &e;
    }
  }
  if (victim == nullptr) victim = young;
  if (victim == nullptr) {
    placeFloor_[returning] = floor;
    nextAgeNs_ = nextAge;
    if (returning) nextAgeNs_ = std::min(nextAgeNs_, c.leftNs + minAgeNs_);
    return nullptr;
  }
  placeFloor_ = {};
  nextAgeNs_ = 0;
  other_.add(victim->counters);
  ++evictions_;
  // The two keys trade places: the statement that leaves becomes a
  // candidate with its total time, the candidate gets a fresh series.
  auto vnode = slots_.index.extract(victim->key());
  auto cnode = candidates_.index.extract(c.key());
  std::swap(victim->queryId, c.queryId);
  std::swap(victim->db, c.db);
  std::swap(victim->user, c.user);
  std::swap(victim->verb, c.verb);
  std::swap(victim->digest, c.digest);
  std::swap(victim->weight, c.weight);
  victim->counters = {};
  victim->enteredNs = now;
  victim->leftNs = INT64_MIN;
  c.leftNs = now;
  vnode.key() = victim->key();
  slots_.index.insert(std::move(vnode));
  cnode.key() = c.key();
  candidates_.index.insert(std::move(cnode));
  slots_.siftDown(victim->heapPos);
  candidates_.siftUp(c.heapPos);
  return victim;
}

void StatementTable::countSqlstates(std::string_view codes, std::string_view db, std::string_view user) {
  while (!codes.empty()) {
    const std::size_t cut = codes.find('_');
    std::string_view code = codes.substr(0, cut);
    codes = cut == std::string_view::npos ? std::string_view() : codes.substr(cut + 1);
    if (code.empty()) continue;
    if (!validSqlstate(code)) code = "other";
    auto it = sqlstates_.find(SqlstateLess::View{code, db, user});
    if (it == sqlstates_.end()) {
      SqlstateKey key{std::string(code), std::string(db), std::string(user)};
      if (sqlstates_.size() >= kMaxSqlstates) key = SqlstateKey{"other", "other", "other"};
      it = sqlstates_.try_emplace(std::move(key), 0).first;
    }
    ++it->second;
  }
}

void StatementTable::add(query::QueryEvent& ev) {
  ++events_;
  const std::string& action = ev.Action();
  if (action != "query" && action != "execute") return;
  StatementCounters d;
  const std::int64_t ns = ev.Duration().nanoseconds();
  // Without a call the duration stays 0, and so does the weight in account(): such an event adds
  // its rows and errors to a known key but cannot evict another.
  if (ns > 0 && !ev.IsCursorOp()) {
    d.calls = 1;
    d.durationNs = ns;
    d.bands[LatencyBand(ns)] = 1;
  }
  d.rows = ev.AffectedRows();
  d.warnings = ev.Warnings();
  const std::string& err = ev.Error();
  d.errors = err.empty() ? 0 : 1;
  account(ev.QueryID(), ev.Database(), ev.User(), ev.Verb(), ev.Digest(), d, err);
}

void StatementTable::add(std::uint64_t queryId, std::string_view db, std::string_view user, std::string_view verb,
                         std::string_view digest, const StatementCounters& delta, std::string_view sqlstates) {
  ++events_;
  account(queryId, db, user, verb, digest, delta, sqlstates);
}

void StatementTable::account(std::uint64_t queryId, std::string_view db, std::string_view user,
                             std::string_view verb, std::string_view digest, const StatementCounters& delta,
                             std::string_view sqlstates) {
  if (!sqlstates.empty()) countSqlstates(sqlstates, db, user);
  const std::uint64_t weight = delta.durationNs > 0 ? static_cast<std::uint64_t>(delta.durationNs) : 0;
  const Key key{queryId, db, user, verb};
  if (auto it = slots_.index.find(key); it != slots_.index.end()) {
    Entry& s = slots_.entries[it->second];
    s.counters.add(delta);
    s.weight += weight;
    slots_.siftDown(s.heapPos);
    return;
  }
  if (slots_.entries.size() < maxSeries_) {
    Entry& s = slots_.add(key, digest, weight);
    s.counters = delta;
    s.enteredNs = clock_();
    return;
  }
  // Outside the series: with some time to its name it is a candidate for a
  // place, which this execution may win it; else it counts under "other".
  if (maxSeries_ != 0 && weight != 0) {
    if (Entry* won = maybePromote(candidate(key, digest, weight))) {
      won->counters.add(delta);
      return;
    }
  }
  other_.add(delta);
}

void SortSeries(StatementSnapshot& s) {
  std::sort(s.series.begin(), s.series.end(), [](const StatementSeries& a, const StatementSeries& b) {
    return std::tie(a.queryId, a.db, a.user, a.verb) < std::tie(b.queryId, b.db, b.user, b.verb);
  });
}

void StatementTable::snapshot(StatementSnapshot& out) const {
  out.series.resize(slots_.entries.size());
  for (std::size_t i = 0; i < slots_.entries.size(); ++i) {
    const Entry& s = slots_.entries[i];
    StatementSeries& o = out.series[i];
    o.queryId = s.queryId;
    o.db = s.db;
    o.user = s.user;
    o.verb = s.verb;
    o.digest = s.digest;
    o.counters = s.counters;
  }
  out.other = other_;
  out.sqlstates = sqlstates_;
  out.events = events_;
  out.evictions = evictions_;
}

}  // namespace bf::exporter
