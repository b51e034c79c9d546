// The API traffic task: per-second metrics of the requests and bytes every
// API client has sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/checkin.h"
#include "api/client.h"
#include "common/channel.h"
#include "common/time.h"
#include "transport/encoding.h"

namespace bf::api {

/// Builds the sample of each tick from the combined statistics, with the
/// increases since the previous one. The samples reuse the storage of
/// consumed ones.
class ApiTrafficReport {
public:
  explicit ApiTrafficReport(std::string_view agent);
  transport::Sample make(const Stats& stats, std::uint64_t host, Time tick);

private:
  std::string prefix_, requests_, bytes_, name_, segment_;
  std::uint64_t lastBytes_ = 0;
  std::uint64_t lastRequests_ = 0;
  std::shared_ptr<transport::SampleRecycler> recycler_ = transport::SampleRecycler::New();
};

/// On every tick until `ticks` closes, sends one sample of the combined
/// statistics to `stats`, then marks `state` OK.
void GetApiTraffic(Channel<transport::Sample>& stats, std::uint64_t host, const std::string& agent,
                   Channel<Time>& ticks, const checkin::StatePtr& state);

}  // namespace bf::api
