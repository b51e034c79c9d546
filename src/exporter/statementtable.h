#pragma once

// Cumulative per-statement counters for the scrape endpoint, bounded to the
// statements with the most total time; a statement keeps its series for a
// minimum age, and the rest are summed into one "other" series.

#include <array>
#include <deque>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/time.h"
#include "query/query_event.h"

namespace bf::exporter {

/// Upper bounds in seconds of the latency bands (the last band, up to
/// infinity, is implicit): the per-query metrics' bands up to 1 s, then long
/// ones up to a minute.
inline constexpr std::array<double, 17> kLatencyBounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.02,
                                                          0.04,   0.08,   0.16,  0.32,  0.64, 1.0,
                                                          2.5,    5.0,    10.0,  30.0,  60.0};
inline constexpr std::size_t kLatencyBands = kLatencyBounds.size() + 1;

/// Digest texts are kept (and exported) up to this many bytes.
inline constexpr std::size_t kDigestLabelMax = 512;
/// Distinct (SQLSTATE, database, user) triples counted on their own; later
/// ones count under code, database and user "other".
inline constexpr std::size_t kMaxSqlstates = 1024;
/// The least time a statement keeps its series by default (metrics-min-series-age).
inline constexpr Duration kDefaultMinSeriesAge = 10 * kMinute;
/// Statements tracked outside the series, at least and at most.
inline constexpr std::size_t kMinCandidates = 64;
inline constexpr std::size_t kMaxCandidates = 16384;

/// The band of a duration: the first whose upper bound is at least it.
std::size_t LatencyBand(std::int64_t durationNs);

/// Counters of one series since start.
struct StatementCounters {
  std::uint64_t calls = 0;
  std::int64_t durationNs = 0;  ///< sum of the measured executions' durations
  std::uint64_t rows = 0;
  std::uint64_t errors = 0;  ///< executions that ended with an error
  std::uint64_t warnings = 0;
  std::array<std::uint64_t, kLatencyBands> bands{};  ///< per band, not cumulative

  void add(const StatementCounters& o);
  bool operator==(const StatementCounters&) const = default;
};

/// Errors of one SQLSTATE code in one database for one user.
struct SqlstateKey {
  std::string code, db, user;
  auto operator<=>(const SqlstateKey&) const = default;
};
/// Orders keys, and finds one by views without making its strings.
struct SqlstateLess {
  using is_transparent = void;
  using View = std::tuple<std::string_view, std::string_view, std::string_view>;
  static View view(const SqlstateKey& k) { return {k.code, k.db, k.user}; }
  static const View& view(const View& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};
using SqlstateCounts = std::map<SqlstateKey, std::uint64_t, SqlstateLess>;

/// One series in a snapshot.
struct StatementSeries {
  std::uint64_t queryId = 0;
  std::string db, user, verb;
  std::string digest;  ///< at most kDigestLabelMax bytes, raw
  StatementCounters counters;
};

/// A consistent copy of the table for one scrape.
struct StatementSnapshot {
  std::vector<StatementSeries> series;  ///< in table order until SortSeries
  StatementCounters other;              ///< everything not in `series`
  SqlstateCounts sqlstates;  ///< errors by code, database and user
  std::uint64_t events = 0;     ///< events seen, counted or not
  std::uint64_t evictions = 0;  ///< series that fell out of the set
};

/// Orders the series by query id, database, user and verb.
void SortSeries(StatementSnapshot& s);

/// Accumulates query events per (query id, database, user, verb).
///
/// At most `maxSeries` keys keep counters of their own, chosen by total
/// time. Until the table is full every new key gets a series. Then a new
/// key's executions count under "other", and its total time is tracked among
/// the candidates (a weighted space-saving sketch of at most kMaxCandidates
/// keys, so a key with a large share of the time outside the series is never
/// lost). A candidate takes the place of a series when it has more total
/// time than that series' statement: of the least-time series that is at
/// least `minSeriesAge` old, or, when every such series has more time, of a
/// younger one whose statement it has more than twice the time of. A
/// statement whose series ended less than `minSeriesAge` ago comes back only
/// as a clearly heavier one (twice the time) too. So a statement keeps its
/// series at least `minSeriesAge` unless a clearly heavier one needs the
/// place, and statements of shifting cost do not flap in and out. The series' counters never restart while it lasts; when it
/// goes, its counters move into "other" (which only grows) and its statement
/// becomes a candidate with its total time. Every total over the series and
/// "other" stays exact. A key never leaves the set for being idle.
///
/// Not thread-safe: the endpoint guards it with its own lock. Steady state
/// (no new keys) allocates nothing per event.
class StatementTable {
public:
  /// Monotonic time in nanoseconds (tests inject one).
  using Clock = std::function<std::int64_t()>;

  explicit StatementTable(std::size_t maxSeries, Duration minSeriesAge = kDefaultMinSeriesAge, Clock clock = {});

  /// Accounts one event. Only executed statements (actions "query" and
  /// "execute") are counted; a call is counted when the event has a positive
  /// duration and is not a cursor continuation, its rows, errors and
  /// warnings in every case.
  void add(query::QueryEvent& ev);
  /// Accounts one execution given by its parts (tests and benchmarks).
  void add(std::uint64_t queryId, std::string_view db, std::string_view user, std::string_view verb,
           std::string_view digest, const StatementCounters& delta, std::string_view sqlstates = {});

  /// Copies the counters (reusing `out`'s storage); cheap enough to run
  /// under the caller's lock, leaving sorting and formatting outside it.
  void snapshot(StatementSnapshot& out) const;
  std::size_t size() const { return slots_.entries.size(); }
  std::size_t capacity() const { return maxSeries_; }
  /// Keys tracked outside the series now.
  std::size_t candidates() const { return candidates_.entries.size(); }

private:
  struct Key {
    std::uint64_t queryId = 0;
    std::string_view db, user, verb;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::uint64_t queryId = 0;
    std::string db, user, verb, digest;
    StatementCounters counters;  ///< series only
    std::uint64_t weight = 0;    ///< total time (ns): exact for a series, a space-saving estimate for a candidate
    std::size_t heapPos = 0;
    std::int64_t enteredNs = 0;  ///< when the series began (series only)
    std::int64_t leftNs = INT64_MIN;  ///< when its series ended (candidates that had one)
    Key key() const { return {queryId, db, user, verb}; }
  };
  // Entries with a min-heap on weight and an index by key. A deque, so that
  // growing never moves an entry's strings, which the index's keys point into.
  struct Pool {
    std::deque<Entry> entries;
    std::vector<std::size_t> heap;
    std::unordered_map<Key, std::size_t, KeyHash> index;
    Entry& top() { return entries[heap[0]]; }
    Entry& add(const Key& key, std::string_view digest, std::uint64_t weight);
    // Gives entry `e` another key (reusing its strings and index node).
    void rekey(Entry& e, const Key& key, std::string_view digest);
    void siftDown(std::size_t pos);
    void siftUp(std::size_t pos);
  };

  void account(std::uint64_t queryId, std::string_view db, std::string_view user, std::string_view verb,
               std::string_view digest, const StatementCounters& delta, std::string_view sqlstates);
  Entry& candidate(const Key& key, std::string_view digest, std::uint64_t weight);
  // The series the candidate won, or none.
  Entry* maybePromote(Entry& candidate);
  void countSqlstates(std::string_view codes, std::string_view db, std::string_view user);

  std::size_t maxSeries_;
  std::size_t maxCandidates_;
  std::int64_t minAgeNs_;
  Clock clock_;
  Pool slots_;       ///< grows up to maxSeries_
  Pool candidates_;  ///< grows up to maxCandidates_
  // After a look at the series found no place: a candidate below this
  // weight cannot take one before nextAgeNs_ (when a young series comes of
  // age); [1] for candidates whose series ended less than the minimum age ago.
  std::array<std::uint64_t, 2> placeFloor_{};
  std::int64_t nextAgeNs_ = 0;
  StatementCounters other_;
  SqlstateCounts sqlstates_;
  std::uint64_t events_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace bf::exporter
