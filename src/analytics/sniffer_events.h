#pragma once

// The per-second samplers of the capture layer: connection events, connection
// set-up times, capture statistics per device with the agent's traffic
// volume, and login outcomes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "capture/stat.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "query/login_events.h"
#include "tcp/handler.h"
#include "transport/sender.h"

namespace bf::analytics {

/// Capacities of the sniffers' event queues.
inline constexpr std::size_t kConnectionEventsCapacity = 64;
inline constexpr std::size_t kSynResponseCapacity = 64;

using ConnectionEventQueue = Channel<tcp::ConnectionState>;
using SynResponseQueue = Channel<Duration>;

/// Running totals of the connection events, by value 1 to 9.
struct ConnectionTotals {
  std::uint64_t byState[10] = {};
  /// Adds one event; values outside 1 to 9 are ignored.
  void add(int state);
  /// Opens minus closes (encrypted connections are neither).
  std::int64_t tracked() const;
};

/// The samples of the connection totals: "agents.<segment>.connections" with
/// the nine suffixes (running totals) and ".tracked.count" (a level). The
/// names are built once; the samples reuse the storage of consumed ones.
class ConnectionEventsReport {
public:
  explicit ConnectionEventsReport(std::string_view agentSegment);
  transport::Sample make(const ConnectionTotals& totals, std::uint64_t hostId, Time tick);

private:
  std::array<std::string, 10> names_;  // by state; [0] is the tracked level
  std::shared_ptr<transport::SampleRecycler> recycler_ = transport::SampleRecycler::New();
};

/// Counts connection events and sends their totals on every tick until either
/// queue closes; when the event queue closes the totals are sent once more.
/// A dry run builds the samples and sends none.
void SampleSnifferEvents(ConnectionEventQueue& events, Channel<Time>& ticks, transport::StatsQueue& stats,
                         std::uint64_t hostId, bool dryRun, std::string_view agentSegment = "bf_pgsql_query");

/// Sums the connection set-up times of each second: "host.connections.tput"
/// and "host.connections.time_us" (a duration that is not positive counts as
/// 1 µs). Ends when either queue closes.
void SampleSynResponseEvents(SynResponseQueue& durations, Channel<Time>& ticks, transport::StatsQueue& stats,
                             std::uint64_t hostId, bool dryRun);

/// What the packet statistics task reads.
struct PacketStatsSource {
  /// The sniffer's statistics; "EOF" once it has ended.
  std::function<Result<capture::Stat>()> stats;
  /// Request and response bytes of all sniffers; none: tcp::GetGlobalStats.
  std::function<std::pair<std::uint64_t, std::uint64_t>()> globalBytes;
  /// Whether the query metrics pipeline sent a sample lately; none: dbstatus::IsAlive.
  std::function<bool()> metricsAlive;
};

/// "agents.all.libpcap." + the scrubbed device name.
std::string PacketStatsPrefix(std::string_view device);

/// The samples of one device's statistics, under PacketStatsPrefix(device);
/// with `global` also the "host.status" byte totals (already scaled). The
/// names are built once; the samples reuse the storage of consumed ones.
class PacketStatsReport {
public:
  explicit PacketStatsReport(std::string_view device);
  transport::Sample make(const capture::Stat& st, std::uint64_t hostId, Time tick,
                         const std::pair<double, double>* global);

private:
  std::string prefix_, received_, captured_, dropped_, ifDropped_, cut_, tracked_;
  std::string decodeError_;  // built per decode error status
  std::shared_ptr<transport::SampleRecycler> recycler_ = transport::SampleRecycler::New();
};

/// On every tick until `ticks` closes (or the sniffer has ended), sends the
/// device's capture statistics. The task that sends the global statistics
/// adds the agent's byte totals times `subsampleScale` while the query
/// metrics are alive.
void SamplePacketStats(const std::string& device, const PacketStatsSource& source, Channel<Time>& ticks,
                       transport::StatsQueue& stats, std::uint64_t hostId, bool sendGlobalStats, bool dryRun,
                       double subsampleScale = 1);

/// Counts the login outcomes of the process-wide queue each second
/// ("host.auth.blocked.tput", "host.auth.failure.tput", "host.auth.other.tput").
/// When that queue closes it clears the process-wide reference, closes `done`
/// (when given) and ends; it also ends when `ticks` closes.
void SampleLoginFailureEvents(Channel<Time>& ticks, transport::StatsQueue& stats, std::uint64_t hostId, bool dryRun,
                              Channel<bool>* done);

}  // namespace bf::analytics
