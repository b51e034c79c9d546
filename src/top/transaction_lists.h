#pragma once

// What the top-queries tool shows of transactions: the longest ones, the
// longest idle-in-transaction gaps and the statements run 20 times or more in
// one transaction or second (N+1 patterns), each with its client,
// application, user, database and statement; as terminal lines, an HTML
// section and JSON.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/transactions.h"
#include "top/report_model.h"

namespace bf::top {

/// One transaction as the lists show it.
struct TransactionEntry {
  std::int64_t startUnixMs = 0;
  double durationMs = 0, idleMs = 0, longestIdleMs = 0;
  std::uint32_t statements = 0;
  std::string outcome, client, app, user, database, lastStatement;
};

/// A statement found run many times in one scope.
struct RepeatEntry {
  std::uint64_t queryId = 0;
  std::uint64_t detections = 0;
  std::uint32_t maxRuns = 0;
  bool inTransaction = false;
  std::string text, client, app, user, database;
};

/// Collects the records of every decoder (a sink of theirs); safe from any thread.
class TransactionLists final : public query::TransactionSink {
public:
  /// Keeps the `keep` worst of each list.
  explicit TransactionLists(std::size_t keep = 10) : keep_(keep) {}

  void onTransaction(query::TransactionRecord&& r) override;

  std::vector<TransactionEntry> longest() const;
  std::vector<TransactionEntry> longestIdle() const;
  /// By most runs in one scope.
  std::vector<RepeatEntry> repeated() const;
  /// Transactions by outcome, the implicit (single-statement) ones apart.
  std::map<std::string, std::uint64_t> outcomes() const;

  /// Lines for the terminal after the statements' table (none without transactions).
  std::vector<std::string> textLines() const;
  /// The live view's panel: the transactions open now (`open`, oldest first:
  /// their age and idle gap in progress), then the finished ones' lists.
  std::vector<std::string> panelLines(const std::vector<query::OpenTransactionView>& open) const;
  ExtraSection htmlSection() const;
  nlohmann::json json() const;

private:
  static void keepWorst(std::vector<TransactionEntry>& list, TransactionEntry e, double TransactionEntry::*by,
                        std::size_t keep);

  std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<TransactionEntry> longest_, idle_;  // guarded by mu_, worst first
  std::map<std::uint64_t, RepeatEntry> repeats_;  // guarded by mu_
  std::map<std::string, std::uint64_t> outcomes_;  // guarded by mu_
};

}  // namespace bf::top
