#pragma once

// Transaction metrics: per (database, user, application) the transactions by
// outcome, histograms of their duration, idle-in-transaction time and
// statements, the statements repeated many times in one scope, and the
// gauges of the open transactions; summed each second for the aggregator and
// kept as running totals for the metrics endpoint. The task that reports
// them each second.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/channel.h"
#include "common/time.h"
#include "query/transactions.h"
#include "transport/encoding.h"
#include "transport/sender.h"

namespace bf::analytics {

/// Upper bounds (seconds) of the duration and idle-in-transaction buckets;
/// a last bucket takes the rest.
inline constexpr std::array<double, 11> kTxSecondsBounds = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5,
                                                            1,     5,     10,   60,   300};
inline constexpr std::size_t kTxSecondsBuckets = kTxSecondsBounds.size() + 1;
/// Upper bounds of the statements-per-transaction buckets.
inline constexpr std::array<std::uint32_t, 7> kTxStatementBounds = {1, 2, 5, 10, 20, 50, 100};
inline constexpr std::size_t kTxStatementBuckets = kTxStatementBounds.size() + 1;

/// The transactions of one (database, user, application).
struct TxFamily {
  std::array<std::uint64_t, query::kTransactionOutcomes> outcomes{};
  /// Per bucket, not cumulative.
  std::array<std::uint64_t, kTxSecondsBuckets> duration{};
  std::array<std::uint64_t, kTxSecondsBuckets> idle{};
  std::array<std::uint64_t, kTxStatementBuckets> statements{};
  std::int64_t durationNs = 0;
  std::int64_t busyNs = 0;
  std::int64_t idleNs = 0;
  std::uint64_t statementSum = 0;
  std::uint64_t count = 0;

  void add(const query::TransactionRecord& r);
  void merge(const TxFamily& o);
  /// This family less `o` (an earlier state of it).
  TxFamily minus(const TxFamily& o) const;
  void clear() { *this = TxFamily{}; }
};

/// A statement run many times in one scope, by query id.
struct RepeatStat {
  std::uint64_t detections = 0;
  std::uint32_t maxRuns = 0;
  bool inTransaction = false;
  std::string text, database, user, app, origin;
};

/// (database, user, application).
using TxKey = std::tuple<std::string, std::string, std::string>;

/// What the metrics endpoint shows, at one moment.
struct TransactionSnapshot {
  std::map<TxKey, TxFamily> families;
  std::map<std::uint64_t, RepeatStat> repeats;
  std::uint64_t repeatOverflow = 0;
  query::OpenTransactionsState open;
  std::uint64_t idleWarnings = 0;
};

/// Accounts the records of every decoder as they come (a sink of theirs).
class TransactionMetrics final : public query::TransactionSink {
public:
  /// At most `maxFamilies` (database, user, application) and `maxRepeats`
  /// statements keep series of their own; the rest are summed under "other".
  explicit TransactionMetrics(std::size_t maxFamilies = 200, std::size_t maxRepeats = 200)
      : maxFamilies_(maxFamilies), maxRepeats_(maxRepeats) {}

  void add(const query::TransactionRecord& r);
  void onTransaction(query::TransactionRecord&& r) override { add(r); }
  /// Keyed by the connection's identity: only repeated statements' texts are kept.
  bool wantsStatements() const override { return false; }
  /// The open transactions as the latest check saw them.
  void setOpen(const query::OpenTransactionsState& st);

  /// The second's points for the aggregator; starts the next second.
  void addSecond(transport::Sample& s);
  TransactionSnapshot snapshot() const;

private:
  // Running totals (the endpoint), and the totals of the last second
  // reported (the aggregator gets the difference).
  struct Slot {
    TxFamily total, reported;
  };
  Slot& slotOf(const query::TransactionRecord& r);
  /// The slot of another family than the last one's, kept out of line: the
  /// common case is a run of one family's transactions.
  [[gnu::noinline]] Slot& findSlot(std::string_view db, std::string_view user, std::string_view app);

  mutable std::mutex mu_;
  std::size_t maxFamilies_, maxRepeats_;
  // Guarded by mu_. Slots stay where they are: `lastSlot_` caches the last
  // one used (a connection's transactions come in runs).
  std::map<TxKey, Slot> slots_;
  const TxKey* lastKey_ = nullptr;
  Slot* lastSlot_ = nullptr;
  std::map<std::uint64_t, RepeatStat> repeats_;
  std::map<std::uint64_t, std::uint64_t> secondRepeats_;
  std::uint64_t repeatOverflow_ = 0;
  query::OpenTransactionsState open_;
  std::uint64_t warningsReported_ = 0;
  bool gaugesNonZero_ = false;
};

struct TransactionTaskOptions {
  std::uint64_t hostId = 0;
  bool dryRun = false;
  /// Live capture: open transactions are measured against the wall clock;
  /// otherwise against the latest capture time seen.
  bool live = true;
};

/// At each tick until the ticker stops: checks the open transactions
/// (idle-in-transaction warnings, gauges) and, with `stats`, sends the
/// second's points of `metrics`.
void RunTransactionTask(Channel<Time>& ticks, TransactionMetrics& metrics, transport::StatsQueue* stats,
                        const TransactionTaskOptions& options);

}  // namespace bf::analytics
