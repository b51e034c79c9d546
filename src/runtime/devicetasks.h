#pragma once

// The runner's capture-side tasks: the sniffer-event and login metrics with
// their queues, and in device mode the "Pcap" state, the network watchdog
// with its no-traffic action, and one packet statistics task per device.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/sniffer_events.h"
#include "analytics/ticker.h"
#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "query/login_events.h"
#include "runtime/options.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"
#include "transport/sender.h"

namespace bf::runtime {

/// Reports a task's "Started" and "Exited" to check-in.
using CheckinFn = std::function<void(const std::string& task, const std::string& word)>;

/// The sniffer-event task on `lruChannel` and the login failure task on the
/// process-wide login events queue, started in that order.
class EventTasks {
public:
  EventTasks(analytics::Ticker& oneSec, std::shared_ptr<transport::StatsQueue> stats, std::uint64_t hostId,
             bool dryRun, const std::string& agentSegment, CheckinFn checkin);
  /// Joins the tasks (they end when their queues or ticks close).
  ~EventTasks();

  /// Every sniffer's connection event output.
  analytics::ConnectionEventQueue* lruChannel() const { return lruChannel_.get(); }
  /// Closes `lruChannel`: the sniffer-event task ends.
  void closeConnectionEvents();
  /// Closes the login events queue and waits until its task has seen it.
  void stopLoginEvents();

private:
  std::shared_ptr<analytics::ConnectionEventQueue> lruChannel_;
  std::shared_ptr<query::LoginEventQueue> loginEvents_;
  std::shared_ptr<Channel<bool>> loginEventsDone_;
  std::vector<std::thread> threads_;
};

/// The no-traffic action: the "No TCP Captured" event for the API ("%s has
/// not sniffed traffic for the past %d minutes; restarting"), the "Pcap"
/// state set to error with the event's identifier (empty when sending
/// failed), and an immediate check-in.
void NoTrafficAction(api::Client& client, std::uint64_t hostId, const std::string& agentName,
                     const api::checkin::StatePtr& pcap);

/// The device-mode watchdog and its "Pcap" state.
class DeviceWatch {
public:
  /// Starts the "Pcap" state, lets `metricsFeature` mirror it and starts the
  /// watchdog (a dry run takes no no-traffic action). `exitProcess` ends the
  /// process once the watchdog has decided so.
  DeviceWatch(const SnifferAgentOptions& o, const std::string& agentName, api::features::Feature& metricsFeature,
              std::function<void(int)> exitProcess, tcp::WatchdogHooks hooks = {});

  /// Tells the watchdog to quit (the runner's shutdown).
  void quit();

private:
  api::checkin::StatePtr pcap_;
  std::shared_ptr<Channel<bool>> quit_;
};

/// Starts the restarting packet statistics task of one device; the task
/// shares ownership of the sniffer.
std::thread StartPacketStats(analytics::Ticker& oneSec, const std::string& device,
                             std::shared_ptr<tcp::TcpConnectionSniffer> sniffer,
                             std::shared_ptr<transport::StatsQueue> stats, const SnifferAgentOptions& o,
                             bool sendGlobalStats, CheckinFn checkin);

}  // namespace bf::runtime
