#pragma once

// Per-statement statistics of query events (calls, times, latency quantiles,
// rows, errors, who ran them) with the run's totals, its timeline, its
// slowest executions and its figures per user, database, application and
// client, for the top-queries view and its reports. The statements kept are
// bounded: the heaviest by total time keep exact figures, the rest are folded.

#include <array>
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

#include "common/time.h"
#include "query/query_event.h"
#include "top/duration_quantiles.h"
#include "top/latency_bins.h"

namespace bf::top {

/// Columns the statements can be ranked by, largest first.
enum class SortKey { Total, Calls, Mean, P99, Errors, Rows };

/// "total", "calls", "mean", "p99", "errors", "rows".
std::string_view sortKeyName(SortKey key);
std::optional<SortKey> parseSortKey(std::string_view name);

/// The agent's thirteen latency bands: upper bounds in seconds of the finite
/// ones (100us .. 1s), then one for longer durations.
inline constexpr std::size_t kBands = 13;
const std::array<double, kBands - 1>& bandBounds();
/// The band of a duration in ns, or kBands when it is 1us or less (not counted).
std::size_t bandOf(std::int64_t nanos);

/// One period of a timeline.
struct Bucket {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::int64_t durationNs = 0;
  LatencyBins latency = LatencyBins();  // its constructor is explicit

  void merge(const Bucket& other);
};

/// Periods of equal width, kept sparse: (period index, bucket) in index order.
class Timeline {
public:
  Bucket& at(std::uint32_t index);
  /// Halves the number of periods: period i goes into period i / 2.
  void coarsen();
  void merge(const Timeline& other);
  const std::vector<std::pair<std::uint32_t, Bucket>>& buckets() const { return buckets_; }

private:
  std::vector<std::pair<std::uint32_t, Bucket>> buckets_;
};

/// Count of one error code, with its first message and a few example
/// statements that raised it.
struct ErrorCodeStats {
  std::string code;
  std::uint64_t count = 0;
  std::string message;  ///< the server's message text of the first one
  struct Example {
    std::string digest;
    std::string text;
  };
  std::vector<Example> examples;  ///< at most kMaxErrorExamples, distinct digests
};

/// One error code of one statement.
struct ErrorCodeCount {
  std::string code;
  std::uint64_t count = 0;
  std::string message;  ///< the first one's message text
};

/// Names with counts, the most frequent first once ranked.
using NameCounts = std::vector<std::pair<std::string, std::uint64_t>>;

/// What the aggregate knows about one statement: one query id of one action,
/// run by one user on one database.
struct StatementStats {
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
  DurationQuantiles latency;
  std::array<std::uint64_t, kBands> bands{};
  std::vector<ErrorCodeCount> errorCodes;  ///< in order of first appearance
  NameCounts applications;                 ///< at most kMaxNamesPerStatement
  NameCounts clients;                      ///< client addresses, at most kMaxNamesPerStatement
  Timeline timeline;
  /// The weight of the statement it took the place of: an upper bound of
  /// what it may have done before (0 for one kept from its first event).
  std::int64_t floorNs = 0;
  /// Seen from its first event on: it was never folded away before.
  bool complete = true;
};

/// A statement's figures at one moment, as the views show them. Times are in
/// microseconds.
struct StatementRow {
  std::string action;
  std::uint64_t queryId = 0;
  std::string digest;
  std::string example;
  std::string user;      ///< "" when folded rows of several users
  std::string database;  ///< "" when folded rows of several databases
  std::size_t users = 1;  ///< distinct users folded into the row
  std::size_t databases = 1;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t rows = 0;
  double callsPerSec = 0;
  double totalUs = 0;
  double meanUs = 0;
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
  bool complete = true;  ///< figures since its first event (see StatementStats)
  std::vector<ErrorCodeCount> errorCodes;
  NameCounts applications;
  NameCounts clients;
  std::array<std::uint64_t, kBands> bands{};
};

/// Figures of one user, database, application or client.
struct NameStats {
  std::uint64_t events = 0;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::int64_t totalNs = 0;
};

/// One of the slowest single executions.
struct SlowCall {
  std::int64_t durationNs = 0;
  std::int64_t startUnixNs = 0;
  std::string action;
  std::uint64_t queryId = 0;
  std::string user;
  std::string database;
  std::string application;
  std::string client;
  std::string text;  ///< cut at kMaxSlowText bytes
};

/// The figure of a row that `key` ranks by.
double sortValue(const StatementRow& row, SortKey key);

/// The q-quantile of sorted values by nearest rank (the value at rank
/// ceil(q*n), 1-based); 0 when empty.
std::int64_t nearestRank(const std::vector<std::int64_t>& sorted, double q);

/// "%016x" of a query id.
std::string queryIdHex(std::uint64_t id);

/// The client address of an event's origin ("10.0.0.1:5000" -> "10.0.0.1",
/// "[::1]:5000" -> "::1").
std::string clientOf(std::string_view origin);

/// Aggregates query events per statement. Not safe for concurrent use: the
/// tool guards it with a lock.
class QueryAggregate {
public:
  static constexpr std::size_t kMaxExampleText = 4096;
  static constexpr std::size_t kMaxErrorExamples = 3;
  static constexpr std::size_t kMaxNamesPerStatement = 8;
  /// Users, databases, applications and clients with figures of their own;
  /// the others are counted under "(other)".
  static constexpr std::size_t kMaxNames = 1000;
  static constexpr std::size_t kSlowest = 20;
  static constexpr std::size_t kMaxSlowText = 2048;
  /// Statements kept by default (see the constructor).
  static constexpr std::size_t kDefaultKeep = 2000;
  /// Timeline periods start at 100 ms and double whenever the run would need
  /// more than kMaxBuckets of them.
  static constexpr std::int64_t kFirstBucketMs = 100;
  static constexpr std::uint32_t kMaxBuckets = 300;

  /// Keeps at most `keep` statements (at least 1), chosen by total time with
  /// the weighted space-saving algorithm: when the set is full a newcomer
  /// takes the place of the statement of least weight (its total time plus
  /// the weight it inherited), whose figures go to other(). A statement
  /// whose share of all time is above 1/keep is sure to stay. Without
  /// `timeline`, no timeline is kept (a view over a short interval).
  explicit QueryAggregate(std::size_t keep = kDefaultKeep, bool timeline = true);
  ~QueryAggregate();
  QueryAggregate(QueryAggregate&&) noexcept;
  QueryAggregate& operator=(QueryAggregate&&) noexcept;

  /// Counts one event. Blacklisted events and events of an unknown action
  /// are ignored. Statements the server could not parse (the "malformed
  /// query" digest) are told apart by their text. An event is a measured call when its duration is positive
  /// and it did not continue an open cursor (a close always is): calls, times
  /// and latencies come from measured events only; rows and errors from all.
  void add(query::QueryEvent& event);

  /// The statements kept, ranked by `key` (ties by total time, then query
  /// id), at most `limit` of them (0: all). With `fold`, the rows of one
  /// statement run by several users or on several databases are one row.
  /// Calls per second are over the run's period.
  std::vector<StatementRow> top(SortKey key, std::size_t limit, bool fold = false);
  /// The figures of one statement, if it is kept; with empty `user` and
  /// `database`, the rows of every user and database folded (find(): the
  /// first of them).
  std::optional<StatementRow> row(const std::string& action, std::uint64_t queryId, const std::string& user = {},
                                  const std::string& database = {});
  const StatementStats* find(const std::string& action, std::uint64_t queryId, const std::string& user = {},
                             const std::string& database = {}) const;
  /// The timeline of a row (folded rows: their timelines merged).
  Timeline timelineOf(const StatementRow& row, bool folded) const;
  /// What the statements folded away did: calls, times, rows, errors and
  /// latencies; nullopt while none was.
  std::optional<StatementRow> other();
  std::uint64_t foldedStatements() const { return folded_; }

  std::uint64_t events() const { return events_; }
  std::uint64_t calls() const { return calls_; }
  std::uint64_t errors() const { return errors_; }
  std::size_t statements() const { return slots_.size(); }
  std::size_t capacity() const { return keep_; }
  /// Start of the first event and end of the latest one; zero before any.
  bf::Time first() const { return first_; }
  bf::Time last() const { return last_; }
  /// Seconds from first() to last() (at least 1 ms once an event was seen).
  double periodSeconds() const;

  /// Figures per user, database, application name and client address.
  const std::map<std::string, NameStats>& users() const { return users_; }
  const std::map<std::string, NameStats>& databases() const { return databases_; }
  const std::map<std::string, NameStats>& applications() const { return applications_; }
  const std::map<std::string, NameStats>& clients() const { return clients_; }
  /// Measured calls per latency band: (upper bound in us, count), the agent's
  /// thirteen bands; the last one's bound is infinite.
  std::vector<std::pair<double, std::uint64_t>> latencyBands() const;
  /// Error codes by count, largest first.
  std::vector<ErrorCodeStats> errorCodes() const;
  /// The slowest single executions, slowest first.
  std::vector<SlowCall> slowest() const;

  /// The timeline: whole-run buckets, and the start and width of its periods.
  const Timeline& timeline() const { return timeline_; }
  /// Unix time in ms of the start of period 0 (the first event's start, cut
  /// to a whole period).
  std::int64_t timelineOriginMs() const { return originMs_; }
  std::int64_t bucketMs() const { return bucketMs_; }

private:
  struct KeyView {
    std::uint64_t queryId;
    char action;
    std::string_view user;
    std::string_view database;
    bool operator==(const KeyView&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const KeyView& k) const;
  };

  StatementRow rowOf(const std::vector<StatementStats*>& group);
  std::uint32_t bucketIndex(bf::Time t);
  void countError(std::string_view code, StatementStats& s, query::QueryEvent& event, bool first);
  std::uint32_t slotFor(query::QueryEvent& event, const KeyView& key, std::string_view digest);
  void foldAway(StatementStats& s);
  std::int64_t weight(std::uint32_t slot) const { return slots_[slot]->floorNs + slots_[slot]->totalNs; }
  void siftDown(std::size_t at);
  void siftUp(std::size_t at);
  void swapHeap(std::size_t a, std::size_t b);
  void countSlow(query::QueryEvent& event, std::uint64_t queryId, std::int64_t ns);
  NameStats& nameStats(std::map<std::string, NameStats>& m, const std::string& name);

  std::size_t keep_;
  bool keepTimeline_;
  std::vector<std::unique_ptr<StatementStats>> slots_;
  std::unordered_map<KeyView, std::uint32_t, KeyHash> index_;
  std::vector<std::uint32_t> heap_;     ///< slots by weight, least first
  std::vector<std::uint32_t> heapPos_;  ///< position of each slot in heap_
  /// Bits of the statements folded away (a Bloom filter): a newcomer missing
  /// from it was never seen before, and its figures are complete.
  std::vector<std::uint64_t> foldedBits_;
  std::unique_ptr<StatementStats> other_;
  std::uint64_t folded_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t errors_ = 0;
  bf::Time first_;
  bf::Time last_;
  bool seen_ = false;
  std::map<std::string, NameStats> users_, databases_, applications_, clients_;
  std::array<std::uint64_t, kBands> bandCounts_{};
  std::map<std::string, ErrorCodeStats> errorCodes_;
  std::vector<SlowCall> slowest_;  ///< a min-heap by duration
  Timeline timeline_;
  std::int64_t originMs_ = 0;
  std::int64_t bucketMs_ = kFirstBucketMs;
};

}  // namespace bf::top
