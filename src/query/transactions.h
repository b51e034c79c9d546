#pragma once

// Transactions seen on the wire: the record a decoder hands over when a
// transaction ends (or a statement repeats), its process-wide queue, and the
// registry of open transactions that the idle-in-transaction check reads.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/time.h"
#include "log/log.h"
#include "query/query_event.h"

namespace bf::query {

/// How a transaction ended.
enum class TransactionOutcome : std::uint8_t {
  Commit = 0,      ///< committed (or a single statement that succeeded)
  Rollback = 1,    ///< rolled back by the client
  Failed = 2,      ///< an error inside, then rolled back
  Disconnect = 3,  ///< the connection ended inside it
};
inline constexpr int kTransactionOutcomes = 4;

inline std::string_view OutcomeName(TransactionOutcome o) {
  switch (o) {
    case TransactionOutcome::Commit:
      return "commit";
    case TransactionOutcome::Rollback:
      return "rollback";
    case TransactionOutcome::Failed:
      return "failed";
    case TransactionOutcome::Disconnect:
      return "disconnect";
  }
  return "?";
}

/// One finished transaction, or one statement run many times in a row of one
/// scope (a transaction, or one second of a connection). A small value: the
/// statements it names are shared with the query events.
struct TransactionRecord {
  enum class Kind : std::uint8_t { Transaction, Repeat };
  Kind kind = Kind::Transaction;
  /// A transaction the client never opened itself: the status byte stayed
  /// idle around it (one statement, or one extended-protocol batch).
  bool implicit = false;
  TransactionOutcome outcome = TransactionOutcome::Commit;
  Time start;
  Duration duration;
  /// Sum of the statements' durations.
  Duration busy;
  /// Time in a transaction with no statement running, and its longest gap.
  Duration idle;
  Duration longestIdle;
  std::uint32_t statements = 0;
  /// First and last statement; either may be missing (a transaction whose
  /// statements were not seen).
  QueryEventPtr first;
  QueryEventPtr last;
  /// The connection's identity, used when no statement is there to give it.
  std::string origin, user, database, app;

  // Kind::Repeat: `last` is the statement, run `repeats` times.
  std::uint32_t repeats = 0;
  bool repeatInTransaction = false;

  const QueryEvent* anyStatement() const { return last ? last.get() : first.get(); }
  const std::string& Origin() const { return anyStatement() ? anyStatement()->Origin() : origin; }
  const std::string& User() const { return anyStatement() ? anyStatement()->User() : user; }
  const std::string& Database() const { return anyStatement() ? anyStatement()->Database() : database; }
  const std::string& App() const { return anyStatement() ? anyStatement()->ApplicationName() : app; }
};

using TransactionQueue = bf::Channel<TransactionRecord>;
inline constexpr std::size_t kTransactionQueueCapacity = 4096;

/// A statement run this many times in one scope is reported as repeated.
inline constexpr std::uint32_t kRepeatThreshold = 20;

namespace detail {
inline std::mutex transactionQueueMu;
inline std::shared_ptr<TransactionQueue> transactionQueue;  // guarded by transactionQueueMu
inline std::atomic<std::int64_t> idleWarnNs{60 * kSecond.nanoseconds()};
inline std::atomic<std::uint64_t> idleWarnings{0};
}  // namespace detail

/// The queue new decoders send transaction records on, or none (then they
/// keep no transaction state worth sending). Read once per decoder.
inline std::shared_ptr<TransactionQueue> TransactionEvents() {
  std::lock_guard lock(detail::transactionQueueMu);
  return detail::transactionQueue;
}
inline void SetTransactionEvents(std::shared_ptr<TransactionQueue> queue) {
  std::lock_guard lock(detail::transactionQueueMu);
  detail::transactionQueue = std::move(queue);
}

/// idle-in-transaction-warn: zero switches the warning off.
inline Duration IdleInTransactionWarn() {
  return Duration(detail::idleWarnNs.load(std::memory_order_relaxed));
}
inline void SetIdleInTransactionWarn(Duration d) {
  detail::idleWarnNs.store(d.nanoseconds(), std::memory_order_relaxed);
}
/// Warnings logged since start.
inline std::uint64_t IdleInTransactionWarnings() {
  return detail::idleWarnings.load(std::memory_order_relaxed);
}

/// What the idle-in-transaction warning names.
struct IdleWarning {
  Duration idle;
  std::string origin, app, user, database, text;
};

/// Longest statement text a warning quotes.
inline constexpr std::size_t kWarningTextMax = 1024;

/// Logs the warning and counts it.
inline void LogIdleInTransaction(const IdleWarning& w) {
  detail::idleWarnings.fetch_add(1, std::memory_order_relaxed);
  std::string_view text = w.text;
  std::string cut;
  if (text.size() > kWarningTextMax) {
    cut.assign(text.substr(0, kWarningTextMax));
    cut += "...";
    text = cut;
  }
  log::Warnf("connection idle in transaction for %s: client %s application %q user %q database %q, last statement: %s",
             w.idle.toString(), w.origin, w.app, w.user, w.database, text);
}

/// One open transaction as the decoder following its connection keeps it.
/// The start of the idle gap in progress is an atomic the decoder sets at
/// every status and clears at every statement; the rest changes at most once
/// per statement, under `mu`, and is read by the periodic check under it.
struct OpenTransaction {
  std::mutex mu;
  Time start;  // guarded by mu
  QueryEventPtr last;  // guarded by mu
  std::string origin, app, user, database;  // guarded by mu
  /// Start of the current idle gap in nanoseconds since 1970; 0 while a
  /// statement runs.
  std::atomic<std::int64_t> idleSinceNs{0};
  /// The start of the last gap warned about: each gap is warned about once.
  std::atomic<std::int64_t> warnedGapNs{0};

  /// The warning for the gap in progress when it has lasted past the
  /// threshold at `now` and nobody has given it yet (the caller logs it).
  /// Takes `mu`.
  bool takeWarning(Time now, IdleWarning& out) {
    const Duration limit = IdleInTransactionWarn();
    std::int64_t gap = idleSinceNs.load(std::memory_order_acquire);
    if (limit.nanoseconds() <= 0 || gap == 0 || now - Time::fromUnixNanos(gap) <= limit) return false;
    std::int64_t warned = warnedGapNs.load(std::memory_order_relaxed);
    if (warned == gap || !warnedGapNs.compare_exchange_strong(warned, gap, std::memory_order_acq_rel)) return false;
    std::lock_guard lock(mu);
    out.idle = now - Time::fromUnixNanos(gap);
    out.origin = origin;
    out.app = app;
    out.user = user;
    out.database = database;
    if (last) out.text = last->Text();
    return true;
  }
};

/// The worst open transaction by one measure, at one moment.
struct OpenWorst {
  Duration value;
  std::string origin, app;
  bool any = false;
};
struct OpenTransactionsState {
  std::size_t open = 0;
  OpenWorst oldest;
  OpenWorst longestIdle;
};

/// Every open transaction of the process.
class OpenTransactions {
public:
  void add(OpenTransaction* t) {
    std::lock_guard lock(mu_);
    open_.push_back(t);
  }
  void remove(OpenTransaction* t) {
    std::lock_guard lock(mu_);
    auto it = std::find(open_.begin(), open_.end(), t);
    if (it == open_.end()) return;
    *it = open_.back();
    open_.pop_back();
  }
  /// The latest capture time a decoder saw in a transaction: the clock of a
  /// capture read from a file.
  void observe(Time t) {
    std::int64_t seen = latestNs_.load(std::memory_order_relaxed);
    while (t.unixNanos() > seen && !latestNs_.compare_exchange_weak(seen, t.unixNanos(), std::memory_order_relaxed)) {
    }
  }
  Time latest() const { return Time::fromUnixNanos(latestNs_.load(std::memory_order_relaxed)); }

  /// The oldest open transaction and the longest idle gap in progress at
  /// `now`; logs the warnings that are due.
  OpenTransactionsState check(Time now) {
    OpenTransactionsState st;
    std::vector<IdleWarning> due;
    {
      std::lock_guard lock(mu_);
      st.open = open_.size();
      for (OpenTransaction* t : open_) {
        IdleWarning w;
        if (t->takeWarning(now, w)) due.push_back(std::move(w));
        const std::int64_t idleSince = t->idleSinceNs.load(std::memory_order_acquire);
        std::lock_guard tl(t->mu);
        const Duration age = now - t->start;
        if (!st.oldest.any || age > st.oldest.value) st.oldest = {age, t->origin, t->app, true};
        if (idleSince != 0) {
          const Duration idle = now - Time::fromUnixNanos(idleSince);
          if (!st.longestIdle.any || idle > st.longestIdle.value) st.longestIdle = {idle, t->origin, t->app, true};
        }
      }
    }
    for (const auto& w : due) LogIdleInTransaction(w);
    return st;
  }

private:
  std::mutex mu_;
  std::vector<OpenTransaction*> open_;
  std::atomic<std::int64_t> latestNs_{0};
};

inline OpenTransactions& OpenTransactionRegistry() {
  static OpenTransactions registry;
  return registry;
}

}  // namespace bf::query
