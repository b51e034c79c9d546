#pragma once

// The content of a top-queries report, computed once from the aggregate and
// rendered as JSON or HTML: the run's summary, the statements, the timeline
// of the leading statements, the latency bands and the errors.

#include <cstdint>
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
  double p50Us = 0;  ///< 0 when the period had no measured call
  double p99Us = 0;
};

struct TimelineSeries {
  std::string name;  ///< "all statements", or the statement's query id
  std::string label;  ///< short text for a legend
  std::vector<TimelinePoint> points;
};

struct Report {
  RunInfo run;
  std::int64_t firstUnixMs = 0;
  std::int64_t lastUnixMs = 0;
  double periodSec = 0;
  std::uint64_t events = 0;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::vector<std::pair<std::string, std::uint64_t>> users, databases, applications;
  std::vector<StatementRow> statements;  ///< all of them, by total time
  std::size_t tableRows = 0;             ///< how many of them the report's table shows
  double bucketSec = 0;                  ///< width of a timeline period
  std::int64_t originUnixMs = 0;         ///< start of the first period
  TimelineSeries whole;
  std::vector<TimelineSeries> leading;   ///< the first kLeading statements by total time
  std::vector<std::pair<std::string, std::uint64_t>> bands;
  std::vector<ErrorCodeStats> errorCodes;
};

inline constexpr std::size_t kLeading = 5;

/// Builds the report; `tableRows` limits the table, not the statements.
Report buildReport(QueryAggregate& aggregate, const RunInfo& run, std::size_t tableRows);

/// "2026-12-14 04:50:58.123 UTC" of a Unix time in milliseconds.
std::string formatUtcMillis(std::int64_t unixMs);

}  // namespace bf::top
