#include "exporter/transaction_families.h"

#include "exporter/exposition_writer.h"

#include <cstdio>

namespace bf::exporter {

namespace {

constexpr std::string_view kTransactions = "bf_pgsql_query_transactions";
constexpr std::string_view kBusy = "bf_pgsql_query_transaction_busy_seconds";
constexpr std::string_view kDuration = "bf_pgsql_query_transaction_duration_seconds";
constexpr std::string_view kIdle = "bf_pgsql_query_transaction_idle_in_transaction_seconds";
constexpr std::string_view kStatements = "bf_pgsql_query_transaction_statements";
constexpr std::string_view kOpen = "bf_pgsql_query_open_transactions";
constexpr std::string_view kOldest = "bf_pgsql_query_oldest_open_transaction_seconds";
constexpr std::string_view kLongestIdle = "bf_pgsql_query_longest_idle_in_transaction_seconds";
constexpr std::string_view kWarnings = "bf_pgsql_query_idle_in_transaction_warnings";
constexpr std::string_view kRepeated = "bf_pgsql_query_repeated_statements";
constexpr std::string_view kRepeatedRuns = "bf_pgsql_query_repeated_statement_max_runs";

using Lines = ExpositionWriter;

// The labels of one (database, user, application) family.
Lines& key(Lines& w, const analytics::TxKey& k) {
  return w.label("db", std::get<0>(k)).label("user", std::get<1>(k)).label("app", std::get<2>(k));
}

template <std::size_t N, class Bound>
void histogram(Lines& w, std::string_view name, const analytics::TxKey& k, const std::array<std::uint64_t, N>& counts,
               const Bound& bounds, double sum) {
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < N; ++b) {
    cumulative += counts[b];
    char le[32];
    if (b < bounds.size())
      std::snprintf(le, sizeof le, "%g", static_cast<double>(bounds[b]));
    else
      std::snprintf(le, sizeof le, "+Inf");
    key(w.begin(name, "_bucket"), k).label("le", le).value(static_cast<double>(cumulative));
  }
  key(w.begin(name, "_sum"), k).value(sum);
  key(w.begin(name, "_count"), k).value(static_cast<double>(cumulative));
}

void worstGauge(Lines& w, std::string_view name, const query::OpenWorst& worst) {
  w.begin(name).label("client", worst.origin).label("app", worst.app).value(worst.value.seconds());
}

}  // namespace

void WriteTransactionFamilies(ExpositionFormat format, const analytics::TransactionSnapshot& snap, std::string& out) {
  Lines w(format, out);
  w.family(kTransactions, "counter", "Transactions that ended, by outcome (commit, rollback, failed, disconnect).");
  for (const auto& [k, f] : snap.families)
    for (int o = 0; o < query::kTransactionOutcomes; ++o)
      key(w.begin(kTransactions, "_total"), k)
          .label("outcome", query::OutcomeName(static_cast<query::TransactionOutcome>(o)))
          .value(static_cast<double>(f.outcomes[o]));
  w.family(kBusy, "counter", "Time the transactions' statements ran, in seconds.");
  for (const auto& [k, f] : snap.families)
    key(w.begin(kBusy, "_total"), k).value(static_cast<double>(f.busyNs) / 1e9);
  w.family(kDuration, "histogram", "Duration of the transactions, from their first statement to their end, in seconds.");
  for (const auto& [k, f] : snap.families)
    histogram(w, kDuration, k, f.duration, analytics::kTxSecondsBounds, static_cast<double>(f.durationNs) / 1e9);
  w.family(kIdle, "histogram", "Time each transaction was open with no statement running, in seconds.");
  for (const auto& [k, f] : snap.families)
    histogram(w, kIdle, k, f.idle, analytics::kTxSecondsBounds, static_cast<double>(f.idleNs) / 1e9);
  w.family(kStatements, "histogram", "Statements per transaction.");
  for (const auto& [k, f] : snap.families)
    histogram(w, kStatements, k, f.statements, analytics::kTxStatementBounds, static_cast<double>(f.statementSum));

  w.family(kOpen, "gauge", "Transactions open now.");
  w.begin(kOpen).value(static_cast<double>(snap.open.open));
  w.family(kOldest, "gauge", "Age of the oldest open transaction, in seconds, with its client and application.");
  worstGauge(w, kOldest, snap.open.oldest);
  w.family(kLongestIdle, "gauge",
           "Longest time a connection has now been idle in a transaction, in seconds, with its client and "
           "application.");
  worstGauge(w, kLongestIdle, snap.open.longestIdle);
  w.family(kWarnings, "counter", "Connections found idle in a transaction longer than idle-in-transaction-warn.");
  w.begin(kWarnings, "_total").value(static_cast<double>(snap.idleWarnings));

  w.family(kRepeated, "counter",
           "Times a statement ran 20 times or more in one transaction or within one second on one connection.");
  char id[17];
  for (const auto& [qid, r] : snap.repeats) {
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(qid));
    w.begin(kRepeated, "_total").label("query_id", id).value(static_cast<double>(r.detections));
  }
  if (snap.repeatOverflow != 0)
    w.begin(kRepeated, "_total").label("query_id", "other").value(static_cast<double>(snap.repeatOverflow));
  w.family(kRepeatedRuns, "gauge", "Most runs of the statement seen in one transaction or one second.");
  for (const auto& [qid, r] : snap.repeats) {
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(qid));
    w.begin(kRepeatedRuns).label("query_id", id).value(static_cast<double>(r.maxRuns));
  }
}

}  // namespace bf::exporter
