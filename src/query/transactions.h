#pragma once

// Transactions seen on the wire: the record a decoder hands over when a
// transaction ends (or a statement repeats), the process-wide sink it goes
// to, and the registry of open transactions that the idle-in-transaction
// check reads.

#include <algorithm>
#include <array>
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
  /// statements were not seen, or a sink that does not want them).
  QueryEventPtr first;
  QueryEventPtr last;
  /// The connection's identity: views of the decoder's own while the sink
  /// is called, or, for a record a sink keeps, copies (own()).
  std::string_view origin, user, database, app;

  // Kind::Repeat: `last` is the statement, run `repeats` times.
  std::uint32_t repeats = 0;
  bool repeatInTransaction = false;

  const QueryEvent* anyStatement() const { return last ? last.get() : first.get(); }
  std::string_view Origin() const { return origin; }
  std::string_view User() const { return user; }
  std::string_view Database() const { return database; }
  std::string_view App() const { return app; }

  /// Makes the identity the record's own, for a sink that keeps it.
  void own() {
    owned_ = std::make_shared<std::array<std::string, 4>>(
        std::array<std::string, 4>{std::string(origin), std::string(user), std::string(database), std::string(app)});
    origin = (*owned_)[0];
    user = (*owned_)[1];
    database = (*owned_)[2];
    app = (*owned_)[3];
  }

private:
  std::shared_ptr<const std::array<std::string, 4>> owned_;
};

/// Where decoders hand their records, on the decoding thread: something that
/// accounts them at once (the agent's transaction metrics), or a queue to a
/// task of its own (QueueTransactionSink). Called by many decoders at once.
class TransactionSink {
public:
  virtual ~TransactionSink() = default;
  virtual void onTransaction(TransactionRecord&& r) = 0;
  /// Whether records need their first and last statements (texts, query
  /// ids); without them a decoder holds no statement for a transaction it
  /// does not register as open. Repeat records always carry theirs.
  virtual bool wantsStatements() const { return true; }
};

using TransactionQueue = bf::Channel<TransactionRecord>;
inline constexpr std::size_t kTransactionQueueCapacity = 4096;

/// Records onto a queue (senders wait while it is full; a closed queue drops them).
class QueueTransactionSink final : public TransactionSink {
public:
  explicit QueueTransactionSink(std::size_t capacity = kTransactionQueueCapacity) : queue_(capacity) {}
  void onTransaction(TransactionRecord&& r) override {
    r.own();
    (void)queue_.send(std::move(r));
  }
  TransactionQueue& queue() { return queue_; }

private:
  TransactionQueue queue_;
};

/// A statement run this many times in one scope is reported as repeated.
inline constexpr std::uint32_t kRepeatThreshold = 20;

namespace detail {
inline std::mutex transactionSinkMu;
inline std::shared_ptr<TransactionSink> transactionSink;  // guarded by transactionSinkMu
inline std::atomic<std::int64_t> idleWarnNs{60 * kSecond.nanoseconds()};
inline std::atomic<std::uint64_t> idleWarnings{0};
}  // namespace detail

/// The sink new decoders hand transaction records to, or none (then they
/// follow no transactions). Read once per decoder.
inline std::shared_ptr<TransactionSink> TransactionEvents() {
  std::lock_guard lock(detail::transactionSinkMu);
  return detail::transactionSink;
}
inline void SetTransactionEvents(std::shared_ptr<TransactionSink> sink) {
  std::lock_guard lock(detail::transactionSinkMu);
  detail::transactionSink = std::move(sink);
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

/// A lock for a few instructions' worth of work that is almost never contended.
class SpinLock {
public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) {
      }
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

private:
  std::atomic_flag flag_;
};

/// The open transaction of one connection, as the decoder following it keeps
/// it. Registered from the connection's first transaction to its end; the
/// start of the transaction and of the idle gap in progress are atomics the
/// decoder sets and clears, the rest is guarded by `mu` and read by the
/// periodic check under it.
struct OpenTransaction {
  SpinLock mu;
  /// Start of the open transaction in nanoseconds since 1970; 0 for none.
  std::atomic<std::int64_t> startNs{0};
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

/// One open transaction as a listing shows it.
struct OpenTransactionView {
  Duration age;
  /// The idle gap in progress; zero while a statement runs.
  Duration idle;
  std::string origin, app, user, database, lastText;
};

/// The connections of the process that have had a transaction open.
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
      for (OpenTransaction* t : open_) {
        const std::int64_t start = t->startNs.load(std::memory_order_acquire);
        if (start == 0) continue;
        ++st.open;
        IdleWarning w;
        if (t->takeWarning(now, w)) due.push_back(std::move(w));
        const std::int64_t idleSince = t->idleSinceNs.load(std::memory_order_acquire);
        std::lock_guard tl(t->mu);
        const Duration age = now - Time::fromUnixNanos(start);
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

  /// The open transactions at `now`, oldest first, at most `max` of them;
  /// warns about nothing (check() does).
  std::vector<OpenTransactionView> list(Time now, std::size_t max) {
    std::vector<OpenTransactionView> out;
    {
      std::lock_guard lock(mu_);
      for (OpenTransaction* t : open_) {
        const std::int64_t start = t->startNs.load(std::memory_order_acquire);
        if (start == 0) continue;
        const std::int64_t idleSince = t->idleSinceNs.load(std::memory_order_acquire);
        OpenTransactionView v;
        v.age = std::max(now - Time::fromUnixNanos(start), Duration());
        if (idleSince != 0) v.idle = std::max(now - Time::fromUnixNanos(idleSince), Duration());
        std::lock_guard tl(t->mu);
        v.origin = t->origin;
        v.app = t->app;
        v.user = t->user;
        v.database = t->database;
        if (t->last) v.lastText = t->last->Text();
        out.push_back(std::move(v));
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.age > b.age; });
    if (out.size() > max) out.resize(max);
    return out;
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
