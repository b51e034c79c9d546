#pragma once

// The content of a top-queries report, computed once from the aggregate and
// rendered as JSON or HTML: the run's summary, the statements with their
// timelines, the slowest executions, the figures per user, database,
// application and client, the latency bands and the errors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "top/statement_stats.h"

namespace bf::top {

/// What the capture side knows about the run.
struct RunInfo {
  std::string source;    ///< the capture file, or "device NAME"
  std::string bindings;  ///< the --binding text
  std::uint64_t connections = 0;
  std::uint64_t encryptedConnections = 0;
  std::uint64_t decodeErrors = 0;
  std::uint64_t captureDrops = 0;
};

/// One point of a statement's (or the whole run's) timeline.
struct TimelinePoint {
  double offsetSec = 0;  ///< start of the period, seconds after the first period's start
  double callsPerSec = 0;
  double meanUs = 0;  ///< 0 when the period had no measured call
  double p50Us = 0;
  double p99Us = 0;
};

struct TimelineSeries {
  std::string name;   ///< "all statements", or the statement's query id
  std::string label;  ///< short text for a legend
  std::vector<TimelinePoint> points;
};

/// Errors of one code raised by one statement.
struct StatementError {
  std::string code;
  std::uint64_t count = 0;
  std::string message;
  std::string action;
  std::uint64_t queryId = 0;
  std::string digest;
  std::string user;
  std::string database;
};

/// A sections of the HTML report a later part adds (an id, a title and its
/// HTML body), placed after the statements.
struct ExtraSection {
  std::string id;
  std::string title;
  std::string html;
};

struct Report {
  RunInfo run;
  bool folded = false;  ///< rows of several users and databases folded
  std::int64_t firstUnixMs = 0;
  std::int64_t lastUnixMs = 0;
  double periodSec = 0;
  /// Rates are shown only over a period long enough to mean something.
  bool ratesMeaningful = false;
  std::uint64_t events = 0;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::vector<std::pair<std::string, NameStats>> users, databases, applications, clients;  ///< by total time
  std::vector<StatementRow> statements;  ///< all those kept, by total time
  std::optional<StatementRow> other;     ///< the statements folded away
  std::size_t keptLimit = 0;             ///< how many statements the aggregate keeps at most
  std::size_t tableRows = 0;             ///< how many of them the report's table shows
  double bucketSec = 0;                  ///< width of a timeline period
  std::int64_t originUnixMs = 0;         ///< start of the first period
  TimelineSeries whole;
  std::vector<TimelineSeries> series;    ///< one for each of the table's rows, and at least the kLeading first
  std::vector<std::pair<double, std::uint64_t>> bands;  ///< (upper bound in us, calls)
  std::vector<ErrorCodeStats> errorCodes;
  std::vector<StatementError> statementErrors;  ///< by count
  std::vector<SlowCall> slowest;
  std::vector<ExtraSection> extraSections;
};

/// Leading statements drawn in the report's charts.
inline constexpr std::size_t kLeading = 5;
/// Shortest period whose rates the report shows (one timeline period), and
/// the fewest calls.
inline constexpr double kMinRatePeriodSec = 0.1;
inline constexpr std::uint64_t kMinRateCalls = 2;

/// Builds the report; `tableRows` limits the table, not the statements.
Report buildReport(QueryAggregate& aggregate, const RunInfo& run, std::size_t tableRows, bool fold = false);

/// "2026-12-14 04:50:58.123 UTC" of a Unix time in milliseconds.
std::string formatUtcMillis(std::int64_t unixMs);

}  // namespace bf::top
