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
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/time.h"
#include "query/transactions.h"
#include "transport/encoding.h"
#include "transport/sender.h"

namespace bf::analytics {

using query::kTxSecondsBounds;
using query::kTxSecondsBuckets;
using query::kTxStatementBounds;
using query::kTxStatementBuckets;

/// The transactions of one (database, user, application).
using TxFamily = query::TransactionTotals;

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

/// Accounts the transactions of every decoder (a sink of theirs): each
/// decoder counts its connection's in a counter of its own, summed here when
/// the metrics are read; records (repeats, or those of add()) as they come.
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
  bool countsPerConnection() const override { return true; }
  std::shared_ptr<query::TransactionCounter> counterFor(std::string_view database, std::string_view user,
                                                        std::string_view app) override;
  /// The open transactions as the latest check saw them.
  void setOpen(const query::OpenTransactionsState& st);

  /// The second's points for the aggregator; starts the next second.
  void addSecond(transport::Sample& s);
  TransactionSnapshot snapshot() const;

private:
  // The running totals (the endpoint) are those of the records added, of
  // the counters retired and of the live counters; `reported` holds them as
  // of the last second reported (the aggregator gets the difference).
  struct Slot {
    TxFamily counted, reported;
    std::vector<std::shared_ptr<query::TransactionCounter>> live;

    /// Moves the totals of the counters retired into `counted`.
    void fold();
    TxFamily total() const;
  };
  Slot& findSlot(std::string_view db, std::string_view user, std::string_view app);

  mutable std::mutex mu_;
  std::size_t maxFamilies_, maxRepeats_;
  /// Orders keys as std::less<TxKey> does, and finds them by views of the names.
  struct KeyLess {
    using is_transparent = void;
    using View = std::tuple<std::string_view, std::string_view, std::string_view>;
    static View view(const TxKey& k) { return {std::get<0>(k), std::get<1>(k), std::get<2>(k)}; }
    static const View& view(const View& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  // Guarded by mu_.
  std::map<TxKey, Slot, KeyLess> slots_;
  /// Each repeated statement's stats, this second's detections of it and
  /// its point's name; kept from second to second (at most maxRepeats_).
  struct Repeated {
    RepeatStat stat;
    std::uint64_t second = 0;
    std::string name;
  };
  std::unordered_map<std::uint64_t, Repeated> repeats_;
  /// The ids with detections this second.
  std::vector<std::uint64_t> secondIds_;
  std::uint64_t repeatOverflow_ = 0;
  query::OpenTransactionsState open_;
  std::uint64_t warningsReported_ = 0;
  bool gaugesNonZero_ = false;
  // Storage of addSecond, kept from second to second.
  std::vector<std::pair<const TxKey*, TxFamily>> secondFamilies_;
  std::string prefix_, name_, scrubbed_;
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
