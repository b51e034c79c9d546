#include "top/statement_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "analytics/query_metrics.h"

namespace bf::top {

namespace {

constexpr std::array<std::pair<SortKey, std::string_view>, 6> kSortKeys = {{{SortKey::Total, "total"},
                                                                           {SortKey::Calls, "calls"},
                                                                           {SortKey::Mean, "mean"},
                                                                           {SortKey::P99, "p99"},
                                                                           {SortKey::Errors, "errors"},
                                                                           {SortKey::Rows, "rows"}}};

// The action letters the agent's per-statement metrics know.
bool knownAction(char c) {
  return c == 'q' || c == 'e' || c == 'f' || c == 'p' || c == 'c';
}

std::string cut(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  // Whole UTF-8 characters only.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

template <class Map>
void countName(Map& m, const std::string& name) {
  auto it = m.find(name);
  if (it != m.end())
    ++it->second;
  else
    m.emplace(name, 1);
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

std::string queryIdHex(std::uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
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

StatementStats::StatementStats() : latency(analytics::quantile::Stream::NewTargeted({0.5, 0.99})) {}

QueryAggregate::QueryAggregate() {
  const analytics::Histogram agentBands = analytics::Histogram::Default();
  for (const auto& band : agentBands.bands()) {
    bandMax_.push_back(band.max);
    bandLabels_.push_back(band.unitStr);
  }
  bandCounts_.assign(bandMax_.size(), 0);
}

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
      for (auto& [key, s] : stats_) shift(s->timeline);
    }
    timeline_.coarsen();
    for (auto& [key, s] : stats_) s->timeline.coarsen();
    bucketMs_ *= 2;
    index = (ms - originMs_) / bucketMs_;
  }
  return static_cast<std::uint32_t>(index);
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

  const Key key{event.QueryID(), action[0]};
  auto it = stats_.find(key);
  if (it == stats_.end()) {
    auto made = std::make_unique<StatementStats>();
    made->action = action;
    made->queryId = key.queryId;
    made->digest = event.Digest();
    made->example = cut(event.Text(), kMaxExampleText);
    made->user = event.User();
    made->database = event.Database();
    it = stats_.emplace(key, std::move(made)).first;
  }
  StatementStats& s = *it->second;

  const bool measured = action[0] == 'c' || (duration.nanoseconds() > 0 && !event.IsCursorOp());
  const std::uint32_t index = bucketIndex(start);
  Bucket& total = timeline_.at(index);
  Bucket& own = s.timeline.at(index);
  if (measured) {
    const std::int64_t ns = duration.nanoseconds();
    ++s.calls;
    ++calls_;
    s.totalNs += ns;
    s.maxNs = std::max(s.maxNs, ns);
    s.latency.Insert(static_cast<double>(ns));
    if (s.exactKept) {
      if (s.exact.size() < kMaxExactPerStatement && exactKept_ < kMaxExactTotal) {
        if (!s.exact.empty() && ns < s.exact.back()) s.exactSorted = false;
        s.exact.push_back(ns);
        ++exactKept_;
      } else {
        exactKept_ -= s.exact.size();
        std::vector<std::int64_t>().swap(s.exact);
        s.exactKept = false;
      }
    }
    for (Bucket* b : {&total, &own}) {
      ++b->calls;
      b->durationNs += ns;
      b->latency.add(ns);
    }
    const double seconds = duration.seconds();
    if (seconds > 0.000001) {
      for (std::size_t i = 0; i < bandMax_.size(); ++i) {
        if (bandMax_[i] >= seconds) {
          ++bandCounts_[i];
          break;
        }
      }
    }
  }
  s.rows += event.AffectedRows();

  const std::string& error = event.Error();
  if (!error.empty()) {
    ++s.errors;
    ++errors_;
    ++total.errors;
    ++own.errors;
    // Several codes of one statement are joined by "_".
    std::string_view rest = error;
    while (!rest.empty()) {
      const std::size_t sep = rest.find('_');
      const std::string_view code = rest.substr(0, sep);
      if (!code.empty()) countError(code, s, event);
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }

  countName(users_, event.User());
  countName(databases_, event.Database());
  countName(applications_, event.ApplicationName());
}

void QueryAggregate::countError(std::string_view code, StatementStats& s, query::QueryEvent& event) {
  auto own = std::find_if(s.errorCodes.begin(), s.errorCodes.end(), [&](const auto& e) { return e.first == code; });
  if (own != s.errorCodes.end())
    ++own->second;
  else
    s.errorCodes.emplace_back(std::string(code), 1);

  auto it = errorCodes_.find(std::string(code));
  if (it == errorCodes_.end()) {
    it = errorCodes_.emplace(std::string(code), ErrorCodeStats{}).first;
    it->second.code = std::string(code);
  }
  ErrorCodeStats& e = it->second;
  ++e.count;
  if (e.examples.size() < kMaxErrorExamples &&
      std::none_of(e.examples.begin(), e.examples.end(), [&](const auto& x) { return x.digest == event.Digest(); })) {
    e.examples.push_back({event.Digest(), cut(event.Text(), kMaxExampleText)});
  }
}

StatementRow QueryAggregate::rowOf(StatementStats& s) {
  StatementRow r;
  r.action = s.action;
  r.queryId = s.queryId;
  r.digest = s.digest;
  r.example = s.example;
  r.user = s.user;
  r.database = s.database;
  r.calls = s.calls;
  r.errors = s.errors;
  r.rows = s.rows;
  r.callsPerSec = seen_ ? static_cast<double>(s.calls) / periodSeconds() : 0;
  r.totalUs = static_cast<double>(s.totalNs) / 1000.0;
  r.meanUs = s.calls > 0 ? r.totalUs / static_cast<double>(s.calls) : 0;
  if (s.exactKept) {
    if (!s.exactSorted) {
      std::sort(s.exact.begin(), s.exact.end());
      s.exactSorted = true;
    }
    r.p50Us = static_cast<double>(nearestRank(s.exact, 0.5)) / 1000.0;
    r.p99Us = static_cast<double>(nearestRank(s.exact, 0.99)) / 1000.0;
  } else {
    r.p50Us = s.latency.Query(0.5) / 1000.0;
    r.p99Us = s.latency.Query(0.99) / 1000.0;
  }
  r.maxUs = static_cast<double>(s.maxNs) / 1000.0;
  r.errorCodes = s.errorCodes;
  return r;
}

std::vector<StatementRow> QueryAggregate::top(SortKey key, std::size_t limit) {
  std::vector<StatementRow> rows;
  rows.reserve(stats_.size());
  for (const auto& [k, s] : stats_) rows.push_back(rowOf(*s));
  auto value = [key](const StatementRow& r) -> double {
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
  };
  auto order = [&](const StatementRow& a, const StatementRow& b) {
    return std::make_tuple(value(a), a.totalUs, a.queryId, a.action) >
           std::make_tuple(value(b), b.totalUs, b.queryId, b.action);
  };
  if (limit != 0 && limit < rows.size()) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(limit), rows.end(), order);
    rows.resize(limit);
  } else {
    std::sort(rows.begin(), rows.end(), order);
  }
  return rows;
}

const StatementStats* QueryAggregate::find(const std::string& action, std::uint64_t queryId) const {
  if (action.empty()) return nullptr;
  auto it = stats_.find(Key{queryId, action[0]});
  return it == stats_.end() ? nullptr : it->second.get();
}

std::optional<StatementRow> QueryAggregate::row(const std::string& action, std::uint64_t queryId) {
  if (action.empty()) return std::nullopt;
  auto it = stats_.find(Key{queryId, action[0]});
  if (it == stats_.end()) return std::nullopt;
  return rowOf(*it->second);
}

std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> QueryAggregate::callCounts() const {
  std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> out;
  out.reserve(stats_.size());
  for (const auto& [k, s] : stats_) out.emplace_back(k.action, k.queryId, s->calls);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> QueryAggregate::latencyBands() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (std::size_t i = 0; i < bandCounts_.size(); ++i) out.emplace_back(bandLabels_[i], bandCounts_[i]);
  return out;
}

std::vector<ErrorCodeStats> QueryAggregate::errorCodes() const {
  std::vector<ErrorCodeStats> out;
  for (const auto& [code, e] : errorCodes_) out.push_back(e);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  return out;
}

}  // namespace bf::top
