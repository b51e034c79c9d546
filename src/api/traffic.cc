/*
 * Turns the running API counters into one metric sample per tick. The per-agent metrics carry the
 * totals as they stand, the "agents.all" ones only the growth since the previous tick, so the loop
 * keeps the last counters and passes them back in each time.
 */
#include "api/traffic.h"

#include "common/metric_name.h"

namespace bf::api {

transport::Sample ApiTrafficSample(const Stats& stats, std::uint64_t host, const std::string& agent, Time tick,
                                   std::uint64_t& lastBytes, std::uint64_t& lastRequests) {
  using transport::MetricType;
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent) + ".api.";
  transport::Sample s(host, transport::Ts(static_cast<std::uint32_t>(tick.unix())));
  s.Add(prefix + "total.req_count", static_cast<double>(stats.requestCount), MetricType::Total);
  s.Add(prefix + "total.bytes_sent", static_cast<double>(stats.bytesSent), MetricType::Total);
  for (const auto& [segment, bytes] : stats.bytesBySegment)
    s.Add(prefix + ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
          MetricType::Total);
  // With 1000 bytes before and 1500 now this adds 500. An unchanged or lower counter adds nothing,
  // which also keeps the unsigned subtraction from wrapping.
  if (stats.bytesSent > lastBytes)
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(stats.bytesSent - lastBytes), MetricType::Count);
  if (stats.requestCount > lastRequests)
    s.Add("agents.all.api.total.req_count", static_cast<double>(stats.requestCount - lastRequests), MetricType::Count);
  lastBytes = stats.bytesSent;
  lastRequests = stats.requestCount;
  return s;
}

void GetApiTraffic(Channel<transport::Sample>& stats, std::uint64_t host, const std::string& agent,
                   Channel<Time>& ticks, const checkin::StatePtr& state) {
  // Starting from zero makes the first tick report everything counted so far as growth.
  std::uint64_t lastBytes = 0;
  std::uint64_t lastRequests = 0;
  while (auto tick = ticks.recv()) {
    if (!stats.send(ApiTrafficSample(CombinedStats(), host, agent, *tick, lastBytes, lastRequests))) return;
    if (state) state->Ok();
  }
}

}  // namespace bf::api
