#pragma once

// Cumulative per-statement counters for the scrape endpoint, bounded to the
// statements with the most total time by a weighted space-saving sketch; the
// rest are summed into one "other" series.

#include <array>
#include <deque>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/query_event.h"

namespace bf::exporter {

/// Upper bounds in seconds of the latency bands (the last band, up to
/// infinity, is implicit), the same bands as the per-query metrics' histogram.
inline constexpr std::array<double, 12> kLatencyBounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.02,
                                                          0.04,   0.08,   0.16,  0.32,  0.64, 1.0};
inline constexpr std::size_t kLatencyBands = kLatencyBounds.size() + 1;

/// Digest texts are kept (and exported) up to this many bytes.
inline constexpr std::size_t kDigestLabelMax = 512;
/// Distinct SQLSTATE codes counted on their own; later ones count as "other".
inline constexpr std::size_t kMaxSqlstates = 256;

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
  std::map<std::string, std::uint64_t, std::less<>> sqlstates;  ///< errors by code ("other" beyond the bound)
  std::uint64_t events = 0;     ///< events seen, counted or not
  std::uint64_t evictions = 0;  ///< series that fell out of the set
};

/// Orders the series by query id, database, user and verb.
void SortSeries(StatementSnapshot& s);

/// Accumulates query events per (query id, database, user, verb).
///
/// At most `maxSeries` keys keep counters of their own. They are chosen by
/// total time with the weighted space-saving algorithm: a new key, when the
/// table is full, takes the place of the key with the smallest estimate,
/// starting from that estimate plus its own time, so that any key whose true
/// total time is above 1/maxSeries of all time is guaranteed a place. The
/// evicted key's counters move into "other", so every total over the series
/// and "other" stays exact. A key never leaves the set for being idle.
///
/// Not thread-safe: the endpoint guards it with its own lock. Steady state
/// (no new keys) allocates nothing per event.
class StatementTable {
public:
  explicit StatementTable(std::size_t maxSeries);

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
  std::size_t size() const { return slots_.size(); }
  std::size_t capacity() const { return maxSeries_; }

private:
  struct Key {
    std::uint64_t queryId = 0;
    std::string_view db, user, verb;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Slot {
    std::uint64_t queryId = 0;
    std::string db, user, verb, digest;
    StatementCounters counters;
    std::uint64_t weight = 0;  ///< space-saving estimate of total time (ns)
    std::size_t heapPos = 0;
    Key key() const { return {queryId, db, user, verb}; }
  };

  void account(std::uint64_t queryId, std::string_view db, std::string_view user, std::string_view verb,
               std::string_view digest, const StatementCounters& delta, std::string_view sqlstates);
  Slot* find(const Key& key, std::string_view digest, std::uint64_t weight);
  void siftDown(std::size_t pos);
  void countSqlstates(std::string_view codes);

  std::size_t maxSeries_;
  // Grows up to maxSeries_; a deque, so that growing never moves a slot's
  // strings, which the index's keys point into.
  std::deque<Slot> slots_;
  std::vector<std::size_t> heap_;  ///< slot indices, min-heap on weight
  std::unordered_map<Key, std::size_t, KeyHash> index_;
  StatementCounters other_;
  std::map<std::string, std::uint64_t, std::less<>> sqlstates_;
  std::uint64_t events_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace bf::exporter
