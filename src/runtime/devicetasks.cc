#include "runtime/devicetasks.h"

#include <utility>

#include "analytics/fanout.h"
#include "common/format.h"
#include "common/metric_name.h"
#include "log/log.h"
#include "runtime/robustly.h"

namespace bf::runtime {

namespace {

// Runs a restarting ticker-driven task body between its check-in words.
template <class F>
void tickerTask(const analytics::SubscriberPtr& ticks, const CheckinFn& checkin, const std::string& name, F&& body) {
  if (checkin) checkin(name, api::checkin::kStarted);
  analytics::WithTicks(ticks, std::forward<F>(body));
  if (checkin) checkin(name, api::checkin::kExited);
}

}  // namespace

EventTasks::EventTasks(analytics::Ticker& oneSec, std::shared_ptr<transport::StatsQueue> stats, std::uint64_t hostId,
                       bool dryRun, const std::string& agentSegment, CheckinFn checkin)
    : lruChannel_(std::make_shared<analytics::ConnectionEventQueue>(analytics::kConnectionEventsCapacity)),
      loginEvents_(std::make_shared<query::LoginEventQueue>(query::kLoginEventsCapacity)),
      loginEventsDone_(std::make_shared<Channel<bool>>(0)) {
  // The sniffer-event task. A connection event or two for each connection:
  // handed over in batches.
  lruChannel_->setBatching(analytics::kConnectionEventsCapacity / 2, analytics::kEventBatchLinger);
  auto eventTicks = oneSec.Subscribe("SampleSnifferEvents");
  threads_.push_back(GoRobust([events = lruChannel_, eventTicks, stats, hostId, dryRun, agentSegment, checkin] {
    tickerTask(eventTicks, checkin, "SampleSnifferEvents", [&](Channel<Time>& ticks) {
      analytics::SampleSnifferEvents(*events, ticks, *stats, hostId, dryRun, agentSegment);
    });
  }));

  // The process-wide login events queue and its task.
  query::SetLoginEvents(loginEvents_);
  auto loginTicks = oneSec.Subscribe("SampleLoginFailureEvents");
  threads_.push_back(GoRobust([done = loginEventsDone_, loginTicks, stats, hostId, dryRun, checkin] {
    tickerTask(loginTicks, checkin, "SampleLoginFailureEvents", [&](Channel<Time>& ticks) {
      analytics::SampleLoginFailureEvents(ticks, *stats, hostId, dryRun, done.get());
    });
  }));
}

EventTasks::~EventTasks() {
  closeConnectionEvents();
  loginEvents_->close();
  for (auto& t : threads_) t.join();
}

void EventTasks::closeConnectionEvents() {
  lruChannel_->close();
}

void EventTasks::stopLoginEvents() {
  loginEvents_->close();
  (void)loginEventsDone_->recv();
}

void NoTrafficAction(api::Client& client, std::uint64_t hostId, const std::string& agentName,
                     const api::checkin::StatePtr& pcap) {
  api::Event ev;
  ev.UUID = api::checkin::NewEventId();
  ev.Start = static_cast<std::uint32_t>(Time::now().unix());
  ev.Host = hostId;
  ev.Type = "No TCP Captured";
  ev.Level = "info";
  ev.Message = format("%s has not sniffed traffic for the past %d minutes; restarting", agentName,
                      tcp::kInactivityLimitMinutes);
  const bool sent = static_cast<bool>(client.Events.Create(ev));
  if (pcap) pcap->Error(sent ? ev.UUID : std::string());
  api::checkin::Send(hostId);
}

DeviceWatch::DeviceWatch(const SnifferAgentOptions& o, const std::string& agentName,
                         api::features::Feature& metricsFeature, std::function<void(int)> exitProcess,
                         tcp::WatchdogHooks hooks)
    : pcap_(api::checkin::Start("Pcap")), quit_(std::make_shared<Channel<bool>>(0)) {
  metricsFeature.MirrorCheckin(pcap_);
  std::vector<std::string> devices;
  if (!o.captureDevice.empty()) devices.push_back(o.captureDevice);
  tcp::WatchdogReport report;
  report.Ok = [pcap = pcap_] { pcap->Ok(); };
  report.Error = [pcap = pcap_](const std::string& text) { pcap->Error(text); };
  std::function<void()> noTraffic = [dry = o.dryRun, client = o.apiClient, host = o.hostId, agentName,
                                     pcap = pcap_] {
    if (dry || !client) return;
    NoTrafficAction(*client, host, agentName, pcap);
  };
  if (!hooks.exit) hooks.exit = std::move(exitProcess);
  // A plain task: it ends the process itself, so nobody waits for it.
  std::thread([devices, bindings = o.bindingText, ipv6 = o.ipv6, quit = quit_, report, noTraffic,
               hooks = std::move(hooks)] {
    try {
      tcp::Watchdog(devices, bindings, ipv6, quit, report, noTraffic, hooks);
    } catch (...) {
      log::Warnln("Watchdog exiting with panic:", currentExceptionText());
    }
  }).detach();
}

void DeviceWatch::quit() {
  quit_->close();
}

std::thread StartPacketStats(analytics::Ticker& oneSec, const std::string& device,
                             std::shared_ptr<tcp::TcpConnectionSniffer> sniffer,
                             std::shared_ptr<transport::StatsQueue> stats, const SnifferAgentOptions& o,
                             bool sendGlobalStats, CheckinFn checkin) {
  const std::string name = "SamplePacketStats-" + ScrubMetricNameComponent(device);
  auto ticks = oneSec.Subscribe(name);
  return GoRobust([=, host = o.hostId, dry = o.dryRun, scale = static_cast<double>(o.subsampleScale)] {
    analytics::PacketStatsSource source;
    source.stats = [sniffer] { return sniffer->GetPacketStats(); };
    tickerTask(ticks, checkin, name, [&](Channel<Time>& c) {
      analytics::SamplePacketStats(device, source, c, *stats, host, sendGlobalStats, dry, scale);
    });
  });
}

}  // namespace bf::runtime
