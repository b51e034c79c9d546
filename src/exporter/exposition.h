#pragma once

// The scrape body: every family of the metrics endpoint written in the
// Prometheus text format 0.0.4 or in OpenMetrics 1.0, with the label
// escaping both share, and the choice of format from an Accept header.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/process_metrics.h"
#include "exporter/statementtable.h"

namespace bf::exporter {

enum class ExpositionFormat { Text004, OpenMetrics };

/// The format a scrape asks for: OpenMetrics when its Accept header ranks
/// application/openmetrics-text at least as high as text/plain, the text
/// format otherwise (also without a header).
ExpositionFormat NegotiateFormat(std::string_view accept);
/// The Content-Type of a body in `format`.
std::string_view ContentType(ExpositionFormat format);

/// The agent's own health at scrape time.
struct DeviceHealth {
  std::string device;
  std::uint64_t received = 0;   ///< the capture library's received count
  std::uint64_t dropped = 0;    ///< dropped for want of buffer space
  std::uint64_t ifDropped = 0;  ///< dropped by the interface
  std::uint64_t tracked = 0;    ///< connections tracked now
  std::uint64_t encrypted = 0;  ///< connections given up as encrypted since start
  std::map<std::string, std::uint64_t> decodeErrors;  ///< frames rejected, by status name
  std::uint64_t cut = 0;  ///< frames cut by the snapshot length, used up to the cut
};
struct AgentHealth {
  std::vector<DeviceHealth> devices;
  /// Query events lost by lagging consumers, by consumer.
  std::vector<std::pair<std::string, std::uint64_t>> queueDrops;
  /// Connections whose buffers were dropped to keep within stream-memory-limit.
  std::uint64_t streamMemoryDrops = 0;
  int digestLevel = 0;
  /// With the TLS probes on: what they read and lost.
  bool tlsProbe = false;
  std::uint64_t tlsProbeConnections = 0;
  std::uint64_t tlsProbeLostRecords = 0;
  /// The agent's version, for bf_pgsql_query_build_info (none when empty).
  std::string version;
  /// The standard process_* figures, when they could be read.
  std::optional<ProcessStats> process;
};

/// Appends `value` as the inside of a quoted label value: backslash, double
/// quote and line feed escaped, other control characters as spaces, bytes
/// that are not UTF-8 as U+FFFD, so that any text from the wire gives a
/// body Prometheus accepts.
void AppendLabelValue(std::string& out, std::string_view value);

/// Writes the whole body (ending with "# EOF" in OpenMetrics). `snap` must be
/// sorted (SortSeries).
void WriteExposition(ExpositionFormat format, const StatementSnapshot& snap, std::size_t maxSeries,
                     const AgentHealth& health, std::string& out);

}  // namespace bf::exporter
