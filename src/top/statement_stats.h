#pragma once

// Per-statement statistics of query events (calls, times, latency quantiles,
// rows, errors) with the run's totals and its timeline, for the top-queries
// view and its reports.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/quantile.h"
#include "common/time.h"
#include "query/query_event.h"
#include "top/latency_bins.h"

namespace bf::top {

/// Columns the statements can be ranked by, largest first.
enum class SortKey { Total, Calls, Mean, P99, Errors, Rows };

/// "total", "calls", "mean", "p99", "errors", "rows".
std::string_view sortKeyName(SortKey key);
std::optional<SortKey> parseSortKey(std::string_view name);

/// One period of a timeline.
struct Bucket {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::int64_t durationNs = 0;
  LatencyBins latency;

  void merge(const Bucket& other);
};

/// Periods of equal width, kept sparse: (period index, bucket) in index order.
class Timeline {
public:
  Bucket& at(std::uint32_t index);
  /// Halves the number of periods: period i goes into period i / 2.
  void coarsen();
  const std::vector<std::pair<std::uint32_t, Bucket>>& buckets() const { return buckets_; }

private:
  std::vector<std::pair<std::uint32_t, Bucket>> buckets_;
};

/// Count of one error code, with a few example statements that raised it.
struct ErrorCodeStats {
  std::string code;
  std::uint64_t count = 0;
  struct Example {
    std::string digest;
    std::string text;
  };
  std::vector<Example> examples;  ///< at most kMaxErrorExamples, distinct digests
};

/// What the aggregate knows about one statement (one query id of one action).
struct StatementStats {
  StatementStats();

  std::string action;  ///< "query", "execute", "prepare", "fastpath" or "close"
  std::uint64_t queryId = 0;
  std::string digest;
  std::string example;  ///< the text of its first event, cut at kMaxExampleText bytes
  std::string user;
  std::string database;
  std::uint64_t calls = 0;  ///< measured executions (see QueryAggregate::add)
  std::uint64_t errors = 0;
  std::uint64_t rows = 0;
  std::int64_t totalNs = 0;
  std::int64_t maxNs = 0;
  analytics::quantile::Stream latency;  ///< durations in ns, targeted at 0.5 and 0.99
  /// Every duration in ns while the statement keeps exact quantiles (see
  /// QueryAggregate); sorted when exactSorted.
  std::vector<std::int64_t> exact;
  bool exactSorted = true;
  bool exactKept = true;
  std::vector<std::pair<std::string, std::uint64_t>> errorCodes;  ///< in order of first appearance
  Timeline timeline;
};

/// A statement's figures at one moment, as the views show them. Times are in
/// microseconds.
struct StatementRow {
  std::string action;
  std::uint64_t queryId = 0;
  std::string digest;
  std::string example;
  std::string user;
  std::string database;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t rows = 0;
  double callsPerSec = 0;
  double totalUs = 0;
  double meanUs = 0;
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
  std::vector<std::pair<std::string, std::uint64_t>> errorCodes;
};

/// The q-quantile of sorted values by nearest rank (the value at rank
/// ceil(q*n), 1-based); 0 when empty.
std::int64_t nearestRank(const std::vector<std::int64_t>& sorted, double q);

/// "%016x" of a query id.
std::string queryIdHex(std::uint64_t id);

/// Aggregates query events per statement. Not safe for concurrent use: the
/// tool guards it with a lock.
class QueryAggregate {
public:
  static constexpr std::size_t kMaxExampleText = 4096;
  static constexpr std::size_t kMaxErrorExamples = 3;
  /// Timeline periods start at 100 ms and double whenever the run would need
  /// more than kMaxBuckets of them.
  static constexpr std::int64_t kFirstBucketMs = 100;
  static constexpr std::uint32_t kMaxBuckets = 300;
  /// Quantiles are exact (nearest rank over every duration) while a statement
  /// has at most kMaxExactPerStatement calls and the run keeps at most
  /// kMaxExactTotal durations; past that the statement answers from the
  /// quantile stream, and its durations are freed.
  static constexpr std::size_t kMaxExactPerStatement = 65536;
  static constexpr std::size_t kMaxExactTotal = 8 << 20;

  QueryAggregate();

  /// Counts one event. Blacklisted events and events of an unknown action
  /// are ignored. An event is a measured call when its duration is positive
  /// and it did not continue an open cursor (a close always is): calls, times
  /// and latencies come from measured events only; rows and errors from all.
  void add(query::QueryEvent& event);

  /// The statements ranked by `key` (ties by total time, then query id),
  /// at most `limit` of them (0: all). Calls per second are over the run's
  /// period.
  std::vector<StatementRow> top(SortKey key, std::size_t limit);
  /// The figures of one statement, if it was seen.
  std::optional<StatementRow> row(const std::string& action, std::uint64_t queryId);
  const StatementStats* find(const std::string& action, std::uint64_t queryId) const;
  /// Calls of every statement so far, (action letter, query id, calls), for
  /// rates over a window; cheaper than top().
  std::vector<std::tuple<char, std::uint64_t, std::uint64_t>> callCounts() const;

  std::uint64_t events() const { return events_; }
  std::uint64_t calls() const { return calls_; }
  std::uint64_t errors() const { return errors_; }
  std::size_t statements() const { return stats_.size(); }
  /// Start of the first event and end of the latest one; zero before any.
  bf::Time first() const { return first_; }
  bf::Time last() const { return last_; }
  /// Seconds from first() to last() (at least 1 ms once an event was seen).
  double periodSeconds() const;

  /// Events per user, database and application name.
  const std::map<std::string, std::uint64_t>& users() const { return users_; }
  const std::map<std::string, std::uint64_t>& databases() const { return databases_; }
  const std::map<std::string, std::uint64_t>& applications() const { return applications_; }
  /// Measured calls per latency band: (upper-bound label, count), the agent's
  /// thirteen bands from "100us" to "inf".
  std::vector<std::pair<std::string, std::uint64_t>> latencyBands() const;
  /// Error codes by count, largest first.
  std::vector<ErrorCodeStats> errorCodes() const;

  /// The timeline: whole-run buckets, and the start and width of its periods.
  const Timeline& timeline() const { return timeline_; }
  /// Unix time in ms of the start of period 0 (the first event's start, cut
  /// to a whole period).
  std::int64_t timelineOriginMs() const { return originMs_; }
  std::int64_t bucketMs() const { return bucketMs_; }

private:
  struct Key {
    std::uint64_t queryId;
    char action;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.queryId) * 31 + k.action; }
  };

  StatementRow rowOf(StatementStats& s);
  std::uint32_t bucketIndex(bf::Time t);
  void countError(std::string_view code, StatementStats& s, query::QueryEvent& event);

  std::unordered_map<Key, std::unique_ptr<StatementStats>, KeyHash> stats_;
  std::uint64_t events_ = 0;
  std::size_t exactKept_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t errors_ = 0;
  bf::Time first_;
  bf::Time last_;
  bool seen_ = false;
  std::map<std::string, std::uint64_t> users_;
  std::map<std::string, std::uint64_t> databases_;
  std::map<std::string, std::uint64_t> applications_;
  std::vector<double> bandMax_;  ///< upper bounds in seconds of the finite bands
  std::vector<std::string> bandLabels_;
  std::vector<std::uint64_t> bandCounts_;
  std::map<std::string, ErrorCodeStats> errorCodes_;
  Timeline timeline_;
  std::int64_t originMs_ = 0;
  std::int64_t bucketMs_ = kFirstBucketMs;
};

}  // namespace bf::top
