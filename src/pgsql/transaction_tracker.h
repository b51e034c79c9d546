#pragma once

// The transactions of one PostgreSQL connection, followed from the
// transaction status of every ReadyForQuery: their start and end, outcome,
// statements, busy and idle-in-transaction time, and the statements repeated
// many times in one transaction or one second.

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/time.h"
#include "pgsql/queryevent.h"
#include "query/transactions.h"

namespace bf::pgsql {

/// Who the connection is, as the decoder knows it.
struct ConnectionIdentity {
  const std::string& origin;
  const std::string& user;
  const std::string& database;
  const std::string& app;
  /// Changes whenever user, database or application may have: the tracker
  /// compares it rather than the names.
  std::uint64_t version = 0;
};

/// Follows the transactions of one connection, on its decoder's thread.
///
/// With a sink that counts per connection (the agent's metrics), a finished
/// transaction is a few plain stores into the connection's counter, and a
/// statement holds no reference to its event: the open-transaction registry
/// gets a copy of its final text instead, written without a lock (only a
/// text still to be rendered, or a long one, is held as the event).
class TransactionTracker {
public:
  /// Records go to `sink`; without one the tracker does nothing.
  explicit TransactionTracker(std::shared_ptr<query::TransactionSink> sink = query::TransactionEvents());
  ~TransactionTracker();
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  bool enabled() const { return sink_ != nullptr; }

  /// A statement's event, as it is sent (its duration is known, its text
  /// final unless deferred).
  void onStatement(const std::shared_ptr<QueryEvent>& evt);
  /// ReadyForQuery with transaction status `status` ('I', 'T' or 'E') at `ts`.
  void onReady(char status, Time ts, const ConnectionIdentity& id);
  /// The latest time known of the connection (the end of a stream).
  void observe(Time ts) {
    if (ts > lastSeen_) lastSeen_ = ts;
  }
  /// The connection ended: a transaction still open ended with it.
  void onClose(const ConnectionIdentity& id);

  /// Tests: a transaction is in progress (explicit or not).
  bool inTransaction() const { return open_; }

private:
  /// ReadyForQuery 'I' ends the open transaction.
  void end(Time ts, const ConnectionIdentity& id);
  /// The first ReadyForQuery 'T' or 'E' of a transaction: the client's.
  [[gnu::noinline]] void beginExplicit(Time ts, const ConnectionIdentity& id);
  [[gnu::noinline]] void finish(query::TransactionOutcome outcome, Time end, const ConnectionIdentity& id);
  /// For a sink that takes records: the transaction's.
  [[gnu::noinline]] void sendRecord(query::TransactionOutcome outcome, Duration duration, const ConnectionIdentity& id);
  /// The counter of the connection's identity now, or null for records.
  query::TransactionCounter* counter(const ConnectionIdentity& id);
  [[gnu::noinline]] query::TransactionCounter* newCounter(const ConnectionIdentity& id);
  void retireCounter();
  void openEntry(const ConnectionIdentity& id);
  /// Keeps the statement for the entry, should the transaction be registered.
  [[gnu::noinline]] void keep(const std::shared_ptr<QueryEvent>& evt);
  [[gnu::noinline]] void unkeep();
  /// The registered entry's last statement becomes `evt`.
  void publishLast(const std::shared_ptr<QueryEvent>& evt);
  /// The entry lets go of an event it holds.
  [[gnu::noinline]] void dropEntryEvent();
  /// Takes the connection out of the registry (it ended).
  void unregister();
  void endIdle(Time now);
  /// The warning of a gap that lasted past the threshold, if nobody gave it.
  [[gnu::noinline]] void warnIdle(Time now);
  void countRepeat(const std::shared_ptr<QueryEvent>& evt, Time ts);
  /// Counts `id`; `evt` is its statement's event (null for a noted one).
  void hashRepeat(std::uint64_t id, const std::shared_ptr<QueryEvent>* evt);
  /// Ends the scope: its repeats go to the sink.
  void flushRepeats() {
    if (scopeCount_ > kNoted) {
      flushCounted();
    } else {
      scopeCount_ = 0;
      scopeInTransaction_ = false;
    }
  }
  [[gnu::noinline]] void flushCounted();
  void send(query::TransactionRecord&& rec);

  std::shared_ptr<query::TransactionSink> sink_;
  query::TransactionRecord rec_;
  bool wantsStatements_ = true;
  bool countsPerConnection_ = false;
  std::shared_ptr<query::TransactionCounter> counter_;
  std::uint64_t counterVersion_ = 0;
  /// The last statement's error and verb.
  bool lastFailed_ = false;
  bool lastRollback_ = false;

  bool open_ = false;
  bool explicit_ = false;
  char status_ = 'I';
  Time start_;
  Time idleSince_;
  Time lastSeen_;
  Duration busy_;
  Duration idle_;
  Duration longestIdle_;
  std::uint32_t statements_ = 0;
  /// First and last statement, for a sink that wants them.
  std::shared_ptr<QueryEvent> first_;
  std::shared_ptr<QueryEvent> last_;
  /// For a sink that wants no statements: the entry holds the last
  /// statement of a transaction not registered yet, which may turn out to
  /// be the client's (its BEGIN, a batch of more than one).
  bool kept_ = false;
  /// In the registry from the connection's first transaction to its end
  /// (identityKnown_); registered_ while a transaction the client opened is
  /// open. entryHoldsEvent_: the entry's `last` is set.
  std::unique_ptr<query::OpenTransaction> entry_;
  bool registered_ = false;
  bool identityKnown_ = false;
  bool entryHoldsEvent_ = false;

  // Repeated statements of the current scope: the transaction the client
  // opened, or else one second from the scope's first statement. A hash
  // table on the query id (a count of 0 is a free slot) kept at most 3/8
  // full, so that a statement not in it is found missing in a probe or two;
  // the statements in the order they came, to empty it; and the run that
  // made each one a repeat. Filled only once the scope has kRepeatThreshold
  // statements.
  struct RepeatSlot {
    std::uint64_t queryId = 0;
    std::uint32_t count = 0;
    std::uint8_t order = 0;  ///< index in repeatsIndex_ and repeatEvents_
  };
  static constexpr int kRepeatBits = 7;
  static constexpr std::size_t kRepeatSlots = std::size_t{1} << kRepeatBits;
  /// Distinct statements followed per scope; a scope of more follows the first ones.
  static constexpr std::size_t kRepeatMaxUsed = 48;
  std::array<RepeatSlot, kRepeatSlots> repeats_{};
  std::array<std::uint8_t, kRepeatMaxUsed> repeatsIndex_{};
  std::array<query::QueryEventPtr, kRepeatMaxUsed> repeatEvents_{};
  std::size_t repeatsUsed_ = 0;
  /// The scope's statements so far; the query ids of its first kNoted,
  /// which are counted only when it has more.
  static constexpr std::size_t kNoted = query::kRepeatThreshold - 1;
  std::size_t scopeCount_ = 0;
  std::array<std::uint64_t, kNoted> noted_{};
  Time scopeStart_;
  bool scopeInTransaction_ = false;
};


// The statement path, inline where the decoder calls it.

namespace tracker_detail {

// `s` is the literal `word`: the length first, then (for 4 to 8 letters)
// two overlapping 4-byte words compared with constants, without a branch.
template <std::size_t N>
inline bool is(std::string_view s, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  if (s.size() != n) return false;
  if constexpr (n >= 4 && n <= 8) {
    std::uint32_t a, b, c, d;
    std::memcpy(&a, s.data(), 4);
    std::memcpy(&b, word, 4);
    std::memcpy(&c, s.data() + n - 4, 4);
    std::memcpy(&d, word + n - 4, 4);
    return ((a ^ b) | (c ^ d)) == 0;
  } else {
    return std::memcmp(s.data(), word, n) == 0;
  }
}

inline bool isStatement(std::string_view action) {
  return is(action, "execute") || is(action, "query");
}

inline bool opensTransaction(std::string_view verb) {
  return is(verb, "begin") || is(verb, "start");
}

inline bool isRollback(std::string_view verb) {
  return is(verb, "rollback") || is(verb, "abort");
}

// The event's text can stand for it in the registry: final and short.
inline bool textCopyable(const QueryEvent& e) {
  return e.textFinal.load(std::memory_order_relaxed) && e.text.size() <= query::OpenTransaction::kLastTextMax;
}

}  // namespace tracker_detail

[[gnu::always_inline]] inline void TransactionTracker::onStatement(const std::shared_ptr<QueryEvent>& evt) {
  const QueryEvent& e = *evt;
  if (!sink_ || !tracker_detail::isStatement(e.action)) return;
  const Time ts = e.timestamp;
  const Duration d(e.duration);
  observe(ts + d);
  if (!open_) {
    open_ = true;
    explicit_ = false;
    status_ = 'I';
    start_ = ts;
    busy_ = idle_ = longestIdle_ = Duration();
    statements_ = 0;
    if (wantsStatements_) first_ = evt;
  }
  if (!idleSince_.isZero()) endIdle(ts);
  ++statements_;
  busy_ += d;
  lastFailed_ = !e.errors.empty();
  lastRollback_ = tracker_detail::isRollback(e.verb);
  if (wantsStatements_) last_ = evt;
  if (registered_) {
    publishLast(evt);
  } else if (!wantsStatements_) {
    // Only the statements that may come before the transaction turns out
    // to be the client's are kept: the idle-in-transaction warning names
    // the last.
    if (statements_ > 1 || tracker_detail::opensTransaction(e.verb)) [[unlikely]]
      keep(evt);
  }
  countRepeat(evt, ts);
}

inline void TransactionTracker::publishLast(const std::shared_ptr<QueryEvent>& evt) {
  if (tracker_detail::textCopyable(*evt)) {
    entry_->setLastText(evt->text);
    if (entryHoldsEvent_) dropEntryEvent();
    return;
  }
  std::lock_guard lock(entry_->mu);
  entry_->last = evt;
  entryHoldsEvent_ = true;
}

inline void TransactionTracker::endIdle(Time now) {
  const Duration gap = now - idleSince_;
  if (gap > Duration()) {
    idle_ += gap;
    longestIdle_ = std::max(longestIdle_, gap);
  }
  idleSince_ = Time();
  if (!registered_) return;
  // The periodic check may have warned already; the lock is taken (and the
  // warning's texts made) only for a gap long enough to warn about.
  const Duration limit = query::IdleInTransactionWarn();
  if (limit.nanoseconds() > 0 && gap > limit) [[unlikely]]
    warnIdle(now);
  entry_->idleSinceNs.store(0, std::memory_order_release);
}

inline void TransactionTracker::countRepeat(const std::shared_ptr<QueryEvent>& evt, Time ts) {
  if (!scopeInTransaction_) {
    if (scopeCount_ > 0 && ts - scopeStart_ >= kSecond) flushRepeats();
    if (scopeCount_ == 0) scopeStart_ = ts;
  }
  const std::uint64_t id = evt->query;
  // No statement of a scope of fewer than kRepeatThreshold can repeat: the
  // first ones are only noted, and counted once the scope grows that long.
  if (scopeCount_ < kNoted) {
    noted_[scopeCount_++] = id;
    return;
  }
  if (scopeCount_ == kNoted)
    for (const std::uint64_t n : noted_) hashRepeat(n, nullptr);
  ++scopeCount_;
  hashRepeat(id, &evt);
}

inline void TransactionTracker::hashRepeat(std::uint64_t id, const std::shared_ptr<QueryEvent>* evt) {
  // Open addressing on the query id's hash: one probe, mostly.
  std::size_t i = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> (64 - kRepeatBits));
  while (repeats_[i].count != 0) {
    if (repeats_[i].queryId == id) {
      // The run that makes it a repeat stands for them all (only a counted
      // statement, not a noted one, can be that run).
      if (++repeats_[i].count == query::kRepeatThreshold) repeatEvents_[repeats_[i].order] = *evt;
      return;
    }
    i = (i + 1) & (kRepeatSlots - 1);
  }
  // A scope of more distinct statements than that follows the first ones.
  if (repeatsUsed_ == kRepeatMaxUsed) return;
  RepeatSlot& r = repeats_[i];
  r.queryId = id;
  r.count = 1;
  r.order = static_cast<std::uint8_t>(repeatsUsed_);
  repeatsIndex_[repeatsUsed_++] = static_cast<std::uint8_t>(i);
}

[[gnu::always_inline]] inline void TransactionTracker::onReady(char status, Time ts, const ConnectionIdentity& id) {
  if (!sink_) return;
  observe(ts);
  if (status == 'I') {
    if (open_) end(ts, id);
    return;
  }
  if (status != 'T' && status != 'E') return;
  if (!explicit_) [[unlikely]]
    beginExplicit(ts, id);
  status_ = status;
  idleSince_ = ts;
  entry_->idleSinceNs.store(ts.unixNanos(), std::memory_order_release);
}

inline void TransactionTracker::end(Time ts, const ConnectionIdentity& id) {
  query::TransactionOutcome outcome = query::TransactionOutcome::Commit;
  if ((explicit_ && status_ == 'E') || lastFailed_)
    outcome = query::TransactionOutcome::Failed;
  else if (lastRollback_)
    outcome = query::TransactionOutcome::Rollback;
  if (!explicit_ && !kept_ && idleSince_.isZero() && counter_ && counterVersion_ == id.version) [[likely]] {
    // What finish() does for an implicit transaction, counted by the
    // connection: neither registered nor a scope of its own.
    counter_->add(outcome, std::max(ts - start_, Duration()), busy_, idle_, statements_);
    open_ = false;
    status_ = 'I';
    return;
  }
  finish(outcome, ts, id);
}

inline query::TransactionCounter* TransactionTracker::counter(const ConnectionIdentity& id) {
  if (counter_ && counterVersion_ == id.version) [[likely]]
    return counter_.get();
  return newCounter(id);
}

}  // namespace bf::pgsql
