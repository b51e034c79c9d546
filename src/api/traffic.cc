#include "api/traffic.h"

#include "common/metric_name.h"
#include "common/text.h"

namespace bf::api {

ApiTrafficReport::ApiTrafficReport(std::string_view agent)
    : prefix_("agents." + ScrubMetricNameComponent(agent) + ".api."),
      requests_(prefix_ + "total.req_count"),
      bytes_(prefix_ + "total.bytes_sent") {}

transport::Sample ApiTrafficReport::make(const Stats& stats, std::uint64_t host, Time tick) {
  using transport::MetricType;
  transport::Sample s = recycler_->take(host, transport::Ts(static_cast<std::uint32_t>(tick.unix())));
  s.Add(requests_, static_cast<double>(stats.requestCount), MetricType::Total);
  s.Add(bytes_, static_cast<double>(stats.bytesSent), MetricType::Total);
  for (const auto& [segment, bytes] : stats.bytesBySegment) {
    ScrubMetricNameComponentInto(segment_, segment);
    s.Add(JoinInto(name_, {prefix_, segment_, ".bytes_sent"}), static_cast<double>(bytes), MetricType::Total);
  }
  if (stats.bytesSent > lastBytes_)
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(stats.bytesSent - lastBytes_), MetricType::Count);
  if (stats.requestCount > lastRequests_)
    s.Add("agents.all.api.total.req_count", static_cast<double>(stats.requestCount - lastRequests_), MetricType::Count);
  lastBytes_ = stats.bytesSent;
  lastRequests_ = stats.requestCount;
  return s;
}

void GetApiTraffic(Channel<transport::Sample>& stats, std::uint64_t host, const std::string& agent,
                   Channel<Time>& ticks, const checkin::StatePtr& state) {
  ApiTrafficReport report(agent);
  Stats combined;
  while (auto tick = ticks.recv()) {
    CombinedStatsInto(combined);
    if (!stats.send(report.make(combined, host, *tick))) return;
    if (state) state->Ok();
  }
}

}  // namespace bf::api
