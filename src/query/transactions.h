#pragma once

// Transactions seen on the wire: the record a decoder hands over when a
// transaction ends (or a statement repeats), the totals of transactions and
// the per-connection counter a decoder keeps them in, the process-wide sink
// they go to, and the registry of open transactions that the
// idle-in-transaction check reads.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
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

/// Upper bounds (seconds) of the duration and idle-in-transaction buckets;
/// a last bucket takes the rest.
inline constexpr std::array<double, 11> kTxSecondsBounds = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5,
                                                            1,     5,     10,   60,   300};
inline constexpr std::size_t kTxSecondsBuckets = kTxSecondsBounds.size() + 1;
/// Upper bounds of the statements-per-transaction buckets.
inline constexpr std::array<std::uint32_t, 7> kTxStatementBounds = {1, 2, 5, 10, 20, 50, 100};
inline constexpr std::size_t kTxStatementBuckets = kTxStatementBounds.size() + 1;

namespace detail {
inline constexpr auto kTxBoundsNs = [] {
  std::array<std::int64_t, kTxSecondsBounds.size()> ns{};
  for (std::size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<std::int64_t>(kTxSecondsBounds[i] * 1e9 + 0.5);
  return ns;
}();
}  // namespace detail

/// The duration bucket of `d`.
constexpr std::size_t TxSecondsBucket(Duration d) {
  const std::int64_t ns = d.nanoseconds();
  for (std::size_t i = 0; i < detail::kTxBoundsNs.size(); ++i)
    if (ns <= detail::kTxBoundsNs[i]) return i;
  return detail::kTxBoundsNs.size();
}
/// The statements bucket of `n`.
constexpr std::size_t TxStatementsBucket(std::uint32_t n) {
  for (std::size_t i = 0; i < kTxStatementBounds.size(); ++i)
    if (n <= kTxStatementBounds[i]) return i;
  return kTxStatementBounds.size();
}

/// Transactions summed: by outcome, histograms of their duration,
/// idle-in-transaction time and statements, and the sums.
struct TransactionTotals {
  std::array<std::uint64_t, kTransactionOutcomes> outcomes{};
  /// Per bucket, not cumulative.
  std::array<std::uint64_t, kTxSecondsBuckets> duration{};
  std::array<std::uint64_t, kTxSecondsBuckets> idle{};
  std::array<std::uint64_t, kTxStatementBuckets> statements{};
  std::int64_t durationNs = 0;
  std::int64_t busyNs = 0;
  std::int64_t idleNs = 0;
  std::uint64_t statementSum = 0;
  std::uint64_t count = 0;

  void add(TransactionOutcome outcome, Duration d, Duration busy, Duration idleTime, std::uint32_t n) {
    ++outcomes[static_cast<std::size_t>(outcome)];
    ++duration[TxSecondsBucket(d)];
    ++idle[TxSecondsBucket(idleTime)];
    ++statements[TxStatementsBucket(n)];
    durationNs += d.nanoseconds();
    busyNs += busy.nanoseconds();
    idleNs += idleTime.nanoseconds();
    statementSum += n;
    ++count;
  }
  void add(const TransactionRecord& r) { add(r.outcome, r.duration, r.busy, r.idle, r.statements); }
  void merge(const TransactionTotals& o) {
    for (std::size_t i = 0; i < outcomes.size(); ++i) outcomes[i] += o.outcomes[i];
    for (std::size_t i = 0; i < duration.size(); ++i) duration[i] += o.duration[i];
    for (std::size_t i = 0; i < idle.size(); ++i) idle[i] += o.idle[i];
    for (std::size_t i = 0; i < statements.size(); ++i) statements[i] += o.statements[i];
    durationNs += o.durationNs;
    busyNs += o.busyNs;
    idleNs += o.idleNs;
    statementSum += o.statementSum;
    count += o.count;
  }
  /// These totals less `o` (an earlier state of them).
  TransactionTotals minus(const TransactionTotals& o) const {
    TransactionTotals d = *this;
    for (std::size_t i = 0; i < outcomes.size(); ++i) d.outcomes[i] -= o.outcomes[i];
    for (std::size_t i = 0; i < duration.size(); ++i) d.duration[i] -= o.duration[i];
    for (std::size_t i = 0; i < idle.size(); ++i) d.idle[i] -= o.idle[i];
    for (std::size_t i = 0; i < statements.size(); ++i) d.statements[i] -= o.statements[i];
    d.durationNs -= o.durationNs;
    d.busyNs -= o.busyNs;
    d.idleNs -= o.idleNs;
    d.statementSum -= o.statementSum;
    d.count -= o.count;
    return d;
  }
  void clear() { *this = TransactionTotals{}; }
};

/// The finished transactions of one connection under one identity, counted
/// by the connection's decoder and read by the sink when it reports: the
/// decoder's side takes no lock and no read-modify-write instruction, a
/// transaction costing a few plain stores. One writer; the readers retry a
/// read that overlapped a write (a sequence lock over atomic words).
class TransactionCounter {
public:
  /// The decoder's thread only.
  [[gnu::always_inline]] void add(TransactionOutcome outcome, Duration d, Duration busy, Duration idle,
                                  std::uint32_t n) {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees one of them sees the odd sequence.
    bump(kDuration + TxSecondsBucket(d), 1);
    bump(kDurationNs, static_cast<std::uint64_t>(d.nanoseconds()));
    bump(kBusyNs, static_cast<std::uint64_t>(busy.nanoseconds()));
    if (n == 1 && idle.nanoseconds() == 0 && outcome == TransactionOutcome::Commit) {
      // The common single statement that succeeded: its outcome, idle and
      // statements buckets, its statement and itself are counted once, in
      // `singles`.
      bump(kSingles, 1);
    } else {
      bump(kOutcomes + static_cast<std::size_t>(outcome), 1);
      bump(kIdle + TxSecondsBucket(idle), 1);
      bump(kStatements + TxStatementsBucket(n), 1);
      bump(kIdleNs, static_cast<std::uint64_t>(idle.nanoseconds()));
      bump(kStatementSum, n);
      bump(kCount, 1);
    }
    seq_.store(s + 2, std::memory_order_release);
  }
  /// Any thread: the totals so far, as they were between two transactions.
  TransactionTotals read() const {
    std::array<std::uint64_t, kWords + 1> w;
    for (;;) {
      const std::uint64_t s = seq_.load(std::memory_order_acquire);
      if ((s & 1) == 0) {
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = words_[i].load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == s) break;
      }
    }
    std::array<std::uint64_t, kWords> totals;
    std::copy_n(w.begin(), kWords, totals.begin());
    TransactionTotals t = std::bit_cast<TransactionTotals>(totals);
    const std::uint64_t singles = w[kSingles];
    t.outcomes[static_cast<std::size_t>(TransactionOutcome::Commit)] += singles;
    t.idle[0] += singles;
    t.statements[0] += singles;
    t.statementSum += singles;
    t.count += singles;
    return t;
  }
  /// The decoder counts no more into it (its identity changed, or it ended):
  /// the sink may fold it into totals of its own and let it go.
  void retire() { retired_.store(true, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

private:
  static_assert(std::is_trivially_copyable_v<TransactionTotals> && std::is_standard_layout_v<TransactionTotals> &&
                sizeof(TransactionTotals) % 8 == 0);
  static constexpr std::size_t kWords = sizeof(TransactionTotals) / 8;
  static constexpr std::size_t kOutcomes = offsetof(TransactionTotals, outcomes) / 8;
  static constexpr std::size_t kDuration = offsetof(TransactionTotals, duration) / 8;
  static constexpr std::size_t kIdle = offsetof(TransactionTotals, idle) / 8;
  static constexpr std::size_t kStatements = offsetof(TransactionTotals, statements) / 8;
  static constexpr std::size_t kDurationNs = offsetof(TransactionTotals, durationNs) / 8;
  static constexpr std::size_t kBusyNs = offsetof(TransactionTotals, busyNs) / 8;
  static constexpr std::size_t kIdleNs = offsetof(TransactionTotals, idleNs) / 8;
  static constexpr std::size_t kStatementSum = offsetof(TransactionTotals, statementSum) / 8;
  static constexpr std::size_t kCount = offsetof(TransactionTotals, count) / 8;
  static constexpr std::size_t kSingles = kWords;
  static_assert(TxSecondsBucket(Duration()) == 0 && TxStatementsBucket(1) == 0);

  void bump(std::size_t i, std::uint64_t v) {
    words_[i].store(words_[i].load(std::memory_order_relaxed) + v, std::memory_order_release);
  }

  std::atomic<std::uint64_t> seq_{0};
  std::array<std::atomic<std::uint64_t>, kWords + 1> words_{};
  std::atomic<bool> retired_{false};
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
  /// Whether the sink counts transactions per connection (counterFor): a
  /// decoder then adds its connection's transactions to a counter of the
  /// sink's and sends no record for them. Repeat records come as records.
  virtual bool countsPerConnection() const { return false; }
  /// The counter of a connection of this (database, user, application),
  /// which the decoder retires when its identity changes or it ends.
  virtual std::shared_ptr<TransactionCounter> counterFor(std::string_view /*database*/, std::string_view /*user*/,
                                                         std::string_view /*app*/) {
    return nullptr;
  }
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
/// decoder sets and clears. The last statement is either `last` (guarded by
/// `mu`) or, when that is null, the text the decoder copies in without a
/// lock (a statement's final text no longer than kLastTextMax): readers call
/// lastText() under `mu`.
struct OpenTransaction {
  /// Longest text the decoder copies in; a longer one is held as `last`.
  static constexpr std::size_t kLastTextMax = 512;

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

  /// The decoder: the last statement's text, `text.size() <= kLastTextMax`.
  /// Plain stores under a sequence count, so that a statement costs no
  /// lock; readers retry a copy that overlapped one.
  void setLastText(std::string_view text) {
    const std::uint64_t s = textSeq_.load(std::memory_order_relaxed);
    textSeq_.store(s + 1, std::memory_order_relaxed);
    const std::size_t n = text.size();
    const char* p = text.data();
    const std::size_t full = n / 8, tail = n % 8;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < full; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * k, 8);
      textWords_[k].store(w, std::memory_order_release);
    }
    if (tail != 0) {
      std::uint64_t w = 0;
      if (n >= 8 && std::endian::native == std::endian::little) {
        // The last 8 bytes, shifted so that the tail's come first.
        std::memcpy(&w, p + n - 8, 8);
        w >>= 8 * (8 - tail);
      } else if (tail >= 4 && std::endian::native == std::endian::little) {
        // Two overlapping halves.
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + tail - 4, 4);
        w = lo | (static_cast<std::uint64_t>(hi) << (8 * (tail - 4)));
      } else {
        char b[8] = {};
        for (std::size_t j = 0; j < tail; ++j) b[j] = p[8 * full + j];
        std::memcpy(&w, b, 8);
      }
      textWords_[full].store(w, std::memory_order_release);
    }
    textSize_.store(static_cast<std::uint32_t>(n), std::memory_order_release);
    textSeq_.store(s + 2, std::memory_order_release);
  }
  /// The last statement's text; under `mu`.
  std::string lastText() const {
    if (last) return last->Text();
    std::array<std::uint64_t, kLastTextMax / 8> w;
    for (;;) {
      const std::uint64_t s = textSeq_.load(std::memory_order_acquire);
      if ((s & 1) != 0) continue;
      const std::size_t n = std::min<std::size_t>(textSize_.load(std::memory_order_acquire), kLastTextMax);
      for (std::size_t i = 0; i * 8 < n; ++i) w[i] = textWords_[i].load(std::memory_order_acquire);
      if (textSeq_.load(std::memory_order_relaxed) != s) continue;
      std::string out(n, '\0');
      std::memcpy(out.data(), w.data(), n);
      return out;
    }
  }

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
    out.text = lastText();
    return true;
  }

private:
  std::atomic<std::uint64_t> textSeq_{0};
  std::atomic<std::uint32_t> textSize_{0};
  std::array<std::atomic<std::uint64_t>, kLastTextMax / 8> textWords_{};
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
        v.lastText = t->lastText();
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
