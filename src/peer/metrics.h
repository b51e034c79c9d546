// The link to the peer metrics agent as the query agent runs it: server
// settings in, full-text samples out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/records.h"
#include "common/channel.h"
#include "log/throttle.h"
#include "peer/link.h"
#include "tcp/handler.h"

namespace bf::peer {

/// The peer agent's name, part of the endpoint path.
inline constexpr const char* kPeerAgentName = "bf-pgsql-metrics";
/// Bytes of the buffer the server settings are read through.
inline constexpr std::size_t kReadBufferSize = 4096;

using SamplesQueue = Channel<api::QuerySample>;
using ConninfoQueue = Channel<tcp::MetricAgentData>;

/// The link's signals as handed to the owner at start.
struct ExitHandshake {
  SignalPtr exitRequest;
  SignalPtr exitCompleted;
};
using ExitHandover = Channel<ExitHandshake>;

/// The endpoint path: the run directory, the peer agent name + "_" + host
/// id, and "ipc", joined as path elements.
std::string MetricsEndpointPath(const std::string& runDir, std::uint64_t hostId);

/// "collectServerVars": reads the peer's messages and puts every one whose
/// Type is not 0 on `conninfo` (waiting while it is full). The end of the
/// stream ends it with code 0, any other read error (garbage, an oversized
/// message) with kCommBackOff. Its warnings pass `throttle` (a minute).
CommFunc CollectServerVars(std::shared_ptr<ConninfoQueue> conninfo, std::shared_ptr<log::Throttle> throttle = {});
/// "forwardSamples": writes each sample to the peer. A write error or the
/// restart signal ends it with 0, a closed queue with 2.
CommFunc ForwardSamples(std::shared_ptr<SamplesQueue> samples, std::shared_ptr<log::Throttle> throttle = {});

/// Runs the link ("connectToMetrics") with "collectServerVars" and, with a
/// samples queue, "forwardSamples"; hands its exit signals to the owner
/// through `handover` (waiting until the owner takes them), then waits until
/// the link has exited.
void ConnectToMetrics(std::shared_ptr<SamplesQueue> samples, const std::string& runDir, std::uint64_t hostId,
                      std::shared_ptr<ConninfoQueue> conninfo, ExitHandover& handover, LinkOptions options = {});

}  // namespace bf::peer
