// The API traffic task: per-second metrics of the requests and bytes every
// API client has sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/checkin.h"
#include "api/client.h"
#include "common/channel.h"
#include "common/time.h"
#include "transport/encoding.h"

namespace bf::api {

/// Builds the sample of one tick from the combined statistics. The counters
/// of the previous sample (`lastBytes`, `lastRequests`) are updated.
transport::Sample ApiTrafficSample(const Stats& stats, std::uint64_t host, const std::string& agent, Time tick,
                                   std::uint64_t& lastBytes, std::uint64_t& lastRequests);

/// On every tick until `ticks` closes, sends one sample of the combined
/// statistics to `stats`, then marks `state` OK.
void GetApiTraffic(Channel<transport::Sample>& stats, std::uint64_t host, const std::string& agent,
                   Channel<Time>& ticks, const checkin::StatePtr& state);

}  // namespace bf::api
