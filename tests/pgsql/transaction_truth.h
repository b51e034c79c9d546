#pragma once

// The transactions a server's statement log implies (BEGIN/COMMIT/ROLLBACK and
// errors, per backend), and the records the decoder gave for a capture.

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "query/transactions.h"
#include "truth.h"

namespace bf::pgsql::testing {

/// Outcome, implicit, number of statements.
using TxShape = std::tuple<std::string, bool, std::uint32_t>;

inline std::string firstWords(const std::string& text, int n) {
  std::string out;
  int words = 0;
  std::size_t i = 0;
  while (i < text.size() && words < n) {
    while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ';')) ++i;
    if (i >= text.size()) break;
    if (words) out += ' ';
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ';')
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
    ++words;
  }
  return out;
}

/// Per backend pid, the transactions in log order. `sessions` lists every
/// backend; one whose log ends inside a transaction ended it by disconnecting.
inline std::map<std::string, std::vector<TxShape>> transactionsOfLog(const std::vector<Row>& truth) {
  struct State {
    bool inTx = false, failed = false;
    std::uint32_t stmts = 0;
  };
  std::map<std::string, State> st;
  std::map<std::string, std::vector<TxShape>> out;
  for (const auto& r : truth) {
    const std::string& phase = r.at("phase");
    if (phase != "simple" && phase != "execute" && phase != "execute_fetch" && phase != "fastpath" &&
        phase != "error")
      continue;
    const std::string pid = r.at("pid");
    State& s = st[pid];
    const bool error = phase == "error";
    const std::string w1 = firstWords(r.at("statement"), 1), w2 = firstWords(r.at("statement"), 2);
    const bool ends = w1 == "COMMIT" || w1 == "END" || w1 == "ABORT" || (w1 == "ROLLBACK" && w2 != "ROLLBACK TO") ||
                      w2 == "PREPARE TRANSACTION";
    const bool rollback = w1 == "ABORT" || (w1 == "ROLLBACK" && w2 != "ROLLBACK TO");
    if (!s.inTx) {
      if ((w1 == "BEGIN" || w2 == "START TRANSACTION") && !error) {
        s = {true, false, 1};
        continue;
      }
      out[pid].emplace_back(error ? "failed" : rollback ? "rollback" : "commit", true, 1);
      continue;
    }
    ++s.stmts;
    if (error) s.failed = true;
    if (w2 == "ROLLBACK TO" && !error) s.failed = false;
    if (ends) {
      out[pid].emplace_back(s.failed ? "failed" : rollback ? "rollback" : "commit", false, s.stmts);
      s = {};
    }
  }
  for (auto& [pid, s] : st)
    if (s.inTx) out[pid].emplace_back("disconnect", false, s.stmts);
  return out;
}

/// The transaction records of a capture, by the backend pid of their statements.
struct TxRun {
  CaptureRun run;
  std::vector<query::TransactionRecord> records;
  std::map<std::string, std::vector<TxShape>> byPid;
};

inline TxRun runTransactions(const std::string& pcap, const std::string& binding,
                             tcp::CapSyncMode mode = tcp::CapSync) {
  TxRun out;
  auto sink = std::make_shared<query::QueueTransactionSink>(1 << 20);
  query::SetTransactionEvents(sink);
  out.run = runCapture(pcap, binding, mode);
  query::SetTransactionEvents(nullptr);
  sink->queue().close();
  while (auto r = sink->queue().recv()) out.records.push_back(std::move(*r));
  for (const auto& r : out.records) {
    if (r.kind != query::TransactionRecord::Kind::Transaction) continue;
    const std::string pid = r.anyStatement() ? r.anyStatement()->ConnectionId() : std::string("?");
    out.byPid[pid].emplace_back(std::string(query::OutcomeName(r.outcome)), r.implicit, r.statements);
  }
  return out;
}

/// Times of every record fit: idle time lies inside the duration.
inline void checkTimes(const std::vector<query::TransactionRecord>& records) {
  for (const auto& r : records) {
    if (r.kind != query::TransactionRecord::Kind::Transaction) continue;
    SCOPED_TRACE(std::string(r.App()) + ": " + (r.last ? r.last->Text() : std::string("-")));
    EXPECT_GE(r.duration.nanoseconds(), 0);
    EXPECT_LE(r.idle, r.duration);
    EXPECT_LE(r.longestIdle, r.idle);
    if (r.implicit) {
      EXPECT_EQ(r.idle.nanoseconds(), 0);
    }
    // Busy time sums the statements' durations: those a driver pipelines in
    // one batch overlap (each is timed from the batch's request), so it is
    // bounded by the duration only for statements sent one at a time.
    if (r.statements > 0) {
      EXPECT_GT(r.busy.nanoseconds(), 0);
    }
  }
}

}  // namespace bf::pgsql::testing
