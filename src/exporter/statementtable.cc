/*
 * Folds query events into cumulative counters per statement key, kept in a bounded set of slots.
 * Both add overloads lead to account(), which tallies error codes, has find() pick a slot and adds
 * the delta there, or to other_ when there is none. find() keeps three structures in step: the
 * slots, a min-heap of slot indices by weight, and a hash index whose keys are views into the
 * slots' strings. A full table reuses the lightest slot, so a slot pointer stands for its key only
 * until the next find().
 */
#include "exporter/statementtable.h"

#include <algorithm>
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

StatementTable::StatementTable(std::size_t maxSeries) : maxSeries_(maxSeries) {
  // Room for a usual workload up front; a very large bound costs memory only
  // as statements arrive.
  heap_.reserve(std::min<std::size_t>(maxSeries, 4096));
  index_.reserve(std::min<std::size_t>(maxSeries, 4096));
}

StatementTable::Slot* StatementTable::find(const Key& key, std::string_view digest, std::uint64_t weight) {
  if (auto it = index_.find(key); it != index_.end()) {
    Slot& s = slots_[it->second];
    s.weight += weight;
    // Weights only grow, so in a min-heap a slot that was hit can only move away from the root.
    siftDown(s.heapPos);
    return &s;
  }
  if (slots_.size() < maxSeries_) {
    const std::size_t i = slots_.size();
    Slot& s = slots_.emplace_back();
    s.queryId = key.queryId;
    s.db.assign(key.db);
    s.user.assign(key.user);
    s.verb.assign(key.verb);
    s.digest.assign(cutDigest(digest));
    s.counters = {};
    s.weight = weight;
    s.heapPos = heap_.size();
    heap_.push_back(i);
    // Sift up: the new weight may be below its parents'.
    std::size_t pos = s.heapPos;
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (slots_[heap_[parent]].weight <= slots_[heap_[pos]].weight) break;
      std::swap(heap_[parent], heap_[pos]);
      slots_[heap_[parent]].heapPos = parent;
      slots_[heap_[pos]].heapPos = pos;
      pos = parent;
    }
    // Index the slot's own key, not the parameter: the parameter's views belong to the caller and
    // may not outlive the call.
    index_.emplace(s.key(), i);
    return &s;
  }
  // Full. A key with no time to its name cannot outrank anyone: it goes to
  // "other" rather than pushing out a statement that has some.
  if (maxSeries_ == 0 || weight == 0) return nullptr;
  const std::size_t i = heap_[0];
  Slot& s = slots_[i];
  other_.add(s.counters);
  ++evictions_;
  // Reuse the map node and the slot's strings: no allocation once they are long enough.
  auto node = index_.extract(s.key());
  // The old key had to leave the index first, since these assignments overwrite the text its views
  // point into and a lookup by hash would then miss it.
  s.queryId = key.queryId;
  s.db.assign(key.db);
  s.user.assign(key.user);
  s.verb.assign(key.verb);
  s.digest.assign(cutDigest(digest));
  s.counters = {};
  // The slot's old weight stays in. If the lightest slot has 40 and the newcomer brings 5, it
  // starts at 45, while its counters start from zero.
  s.weight += weight;
  // Assigning may have moved the strings, so the views are taken afresh before insert() hashes
  // them.
  node.key() = s.key();
  index_.insert(std::move(node));
  siftDown(0);
  return &s;
}

void StatementTable::siftDown(std::size_t pos) {
  const std::size_t n = heap_.size();
  for (;;) {
    const std::size_t l = 2 * pos + 1;
    if (l >= n) break;
    std::size_t least = l;
    // Take the lighter child, or the swap would put the heavier one above its sibling.
    if (l + 1 < n && slots_[heap_[l + 1]].weight < slots_[heap_[l]].weight) least = l + 1;
    if (slots_[heap_[pos]].weight <= slots_[heap_[least]].weight) break;
    std::swap(heap_[pos], heap_[least]);
    slots_[heap_[pos]].heapPos = pos;
    slots_[heap_[least]].heapPos = least;
    pos = least;
  }
}

void StatementTable::countSqlstates(std::string_view codes) {
  while (!codes.empty()) {
    const std::size_t cut = codes.find('_');
    std::string_view code = codes.substr(0, cut);
    // npos + 1 wraps to 0, so without this case the last code would be read over and over.
    codes = cut == std::string_view::npos ? std::string_view() : codes.substr(cut + 1);
    if (code.empty()) continue;
    if (!validSqlstate(code)) code = "other";
    auto it = sqlstates_.find(code);
    if (it == sqlstates_.end()) {
      if (sqlstates_.size() >= kMaxSqlstates) code = "other";
      it = sqlstates_.try_emplace(std::string(code), 0).first;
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
  if (!sqlstates.empty()) countSqlstates(sqlstates);
  // A negative duration must not reach the cast, where it would wrap to a huge weight and pin the
  // key in the table.
  const std::uint64_t weight = delta.durationNs > 0 ? static_cast<std::uint64_t>(delta.durationNs) : 0;
  Slot* s = find(Key{queryId, db, user, verb}, digest, weight);
  (s != nullptr ? s->counters : other_).add(delta);
}

void SortSeries(StatementSnapshot& s) {
  std::sort(s.series.begin(), s.series.end(), [](const StatementSeries& a, const StatementSeries& b) {
    return std::tie(a.queryId, a.db, a.user, a.verb) < std::tie(b.queryId, b.db, b.user, b.verb);
  });
}

void StatementTable::snapshot(StatementSnapshot& out) const {
  // Entries left from an earlier snapshot are reused with their string storage, so each field has
  // to be overwritten below.
  out.series.resize(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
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
