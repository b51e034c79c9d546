#pragma once

// The transactions of one PostgreSQL connection, followed from the
// transaction status of every ReadyForQuery: their start and end, outcome,
// statements, busy and idle-in-transaction time, and the statements repeated
// many times in one transaction or one second.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/time.h"
#include "query/query_event.h"
#include "query/transactions.h"

namespace bf::pgsql {

/// Who the connection is, as the decoder knows it.
struct ConnectionIdentity {
  const std::string& origin;
  const std::string& user;
  const std::string& database;
  const std::string& app;
};

class TransactionTracker {
public:
  /// Records go to `sink`; without one the tracker does nothing.
  explicit TransactionTracker(std::shared_ptr<query::TransactionSink> sink = query::TransactionEvents());
  ~TransactionTracker();
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  bool enabled() const { return sink_ != nullptr; }

  /// A statement's event, as it is sent (its duration is known).
  void onStatement(const query::QueryEventPtr& evt);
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
  void finish(query::TransactionOutcome outcome, Time end, const ConnectionIdentity& id);
  void openEntry(const ConnectionIdentity& id);
  void closeEntry();
  /// Takes the connection out of the registry (it ended).
  void unregister();
  void endIdle(Time now);
  void countRepeat(const query::QueryEventPtr& evt, Time ts);
  void flushRepeats();
  void send(query::TransactionRecord&& rec);
  /// The last statement: the tracker's own, or while the transaction is
  /// registered the one the periodic check reads.
  const query::QueryEvent* lastStatement() const;
  query::QueryEventPtr takeLast();

  std::shared_ptr<query::TransactionSink> sink_;
  query::TransactionRecord rec_;
  bool wantsStatements_ = true;
  /// The last statement's error and verb, for a sink that wants no statements.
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
  query::QueryEventPtr first_;
  /// Moved into the registered entry while the transaction is registered.
  query::QueryEventPtr last_;
  /// In the registry from the connection's first transaction to its end
  /// (identityKnown_); registered_ while a transaction the client opened is
  /// open.
  std::unique_ptr<query::OpenTransaction> entry_;
  bool registered_ = false;
  bool identityKnown_ = false;

  // Repeated statements of the current scope: the transaction the client
  // opened, or else one second from the scope's first statement. A hash
  // table on the query id (a count of 0 is a free slot) kept at most 3/8
  // full, so that a statement not in it is found missing in a probe or two;
  // the statements in the order they came, to empty it; and the run that
  // made each one a repeat.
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
  Time scopeStart_;
  bool scopeInTransaction_ = false;
};

}  // namespace bf::pgsql
