#pragma once

// The generic body of a sniffer agent: process lock, start-up line, the
// background tasks with the queues between them, one TCP sniffer per capture
// device (or one for a capture file), and the shutdown that drains every
// queue before the agent returns. It knows nothing of the protocol: decoders
// come from the factory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/ticker.h"
#include "query/query_event.h"
#include "runtime/options.h"
#include "tcp/handler.h"
#include "tcp/watchdog.h"
#include "tls/keylog.h"
#include "transport/sender.h"

namespace bf::runtime {

/// What the runner needs beyond the parsed options.
struct SnifferAgentParams {
  std::string agentName;
  std::string version;
  /// The parsed generic options (must outlive the runner).
  const SnifferAgentOptions* options = nullptr;
  /// "agents." + segment + ... metric names.
  std::string metricSegment = "bf_pgsql_query";
  /// Protocol name of per-protocol error metrics.
  std::string protocol = "pgsql";
  /// Whether sniffers hand incomplete payloads to the decoders.
  bool reportIncompletePayloads = true;
  /// Send the SQL byte debugging metric.
  bool sendSqlBytes = false;
  /// Adds a tag name to the digest's blacklist (metrics task).
  std::function<void(std::string_view)> tagBlacklistHook;
  /// The current configuration with the source of each value, for the
  /// configuration report sent to the API.
  std::function<config::CurrentOptions()> currentConfig;
  /// The query events queue every decoder of the factory writes to. The
  /// runner closes it at shutdown.
  query::QueryEventQueue* queryEvents = nullptr;
  /// The conninfo queue: the peer link puts the peer agent's server settings
  /// on it (none: the runner discards them).
  Channel<tcp::MetricAgentData>* conninfo = nullptr;
  /// With tls-probe in secrets mode: the key store the probes fill and the
  /// factory's decoders read.
  std::shared_ptr<tls::KeyLog> probeSecrets;

  /// Test hooks.
  struct Hooks {
    /// Replaces the consumer of the second fan-out output.
    std::function<void(query::EventSpanQueue&)> sampleEventsConsumer;
    /// Sees every metric sample discarded by the dry-run stats drain.
    std::function<void(const transport::Sample&)> statsTap;
    /// Replaces the process exits of the runner's guards (exit code).
    std::function<void(int)> exit;
    /// Sees the one-second ticker once it exists.
    std::function<void(const std::shared_ptr<analytics::Ticker>&)> ticker;
    /// The watchdog's ticks and exits (device mode).
    tcp::WatchdogHooks watchdog;
    /// How long the start-up API calls may hold capture back.
    Duration startupApiBound = 15 * kSecond;
  } hooks;
};

/// Runs the agent until its sniffers stop (capture file exhausted, sniffers
/// stopped by the watchdog) and shuts everything down in order: the query
/// events queue first, so that every event already decoded still reaches the
/// fan-out's consumers, then the ticker, then `stats` once every producer has
/// ended, waiting for the aggregator sender to send what it holds.
///
/// Fatal conditions end the process from inside: another instance holds the
/// lock (5), a sniffer cannot be created (1), shutdown stalls (0, after 4 s).
/// @param buildVersion the build-version text (for check-in)
/// @param factory makes one decoder per TCP connection
void RunSnifferAgent(const std::string& buildVersion, tcp::TcpConnectionHandlerFactory factory,
                     const SnifferAgentParams& params);

/// The start-up line of the agent ("... starting, binding to ...").
std::string StartupLine(const std::string& agentName, const std::string& version, const SnifferAgentOptions& o);

}  // namespace bf::runtime
