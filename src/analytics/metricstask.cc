#include "analytics/metricstask.h"

#include <exception>

#include "common/format.h"
#include "common/panic.h"
#include "log/log.h"

namespace bf::analytics {

PeriodicTimer::PeriodicTimer(Duration period) {
  thread_ = std::thread([this, period] {
    auto next = SteadyClock::now() + period.chrono();
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_until(lock, next, [this] { return stopped_; })) break;
      next += period.chrono();
      // Keep only the newest tick for a slow reader.
      (void)ch_.tryRecv();
      (void)ch_.trySend(bf::Time::now());
    }
  });
}

PeriodicTimer::~PeriodicTimer() {
  Stop();
}

void PeriodicTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  ch_.close();
}

void RunMetricsTask(query::QueryEventQueue& events, StatsQueue& stats, const SubscriberPtr& ticks,
                    MetricsOptions options, MetricsHooks hooks) {
  PeriodicTimer minute(kMinute);
  // Unsubscribe only when the task ends normally: after a panic the restart
  // rule runs this task again with the same subscription, which must still
  // deliver ticks.
  struct Unsubscriber {
    const SubscriberPtr& s;
    int exceptionsAtStart = std::uncaught_exceptions();
    ~Unsubscriber() {
      if (s && std::uncaught_exceptions() == exceptionsAtStart) s->Unsubscribe();
    }
  } unsub{ticks};
  SampleMetrics(events, stats, ticks->C(), minute.C(), std::move(options), std::move(hooks));
}

void RunStatsDrain(StatsQueue& stats) {
  while (stats.recv()) {
  }
}

Result<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris, const transport::LogSink& log,
                                        const UriChoiceClock& clock) {
  const auto start = clock.now();
  const auto budget = std::chrono::seconds(4);
  for (const auto& uri : uris) {
    for (;;) {
      Status st;
      auto client = transport::NewClient("auto", uri);
      if (client) {
        const transport::WriteResult wr = (*client)->Write({});
        const Status closed = (*client)->Close();
        st = !wr.status.ok() ? wr.status : closed;
      } else {
        st = client.error();
      }
      if (st.ok()) return uri;
      const bool unsupported = st.error().text() == "socket type not supported by OS";
      if (!unsupported && clock.now() - start < budget) {
        clock.sleep(300 * kMillisecond);
        continue;
      }
      if (log) log(bf::log::INFO, bf::format("Ignoring aggregator URI %s: %v", uri, st.error().text()));
      break;
    }
  }
  return Error("No valid aggregator URIs");
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentName,
                      StatsQueue& stats, DoneQueue* done, const CheckinFn& checkin, const transport::LogSink& log,
                      const UriChoiceClock& clock) {
  if (checkin) checkin("aggregator.SendToAggregator", "Started");
  struct Exited {
    const CheckinFn& c;
    ~Exited() {
      if (c) c("aggregator.SendToAggregator", "Exited");
    }
  } exited{checkin};
  auto uri = ChooseAggregatorUri(uris, log, clock);
  if (!uri) {
    if (log) log(bf::log::FATAL, "No valid aggregator URIs");
    bf::panic("No valid aggregator URIs");
  }
  if (log) log(bf::log::INFO, bf::format("Using aggregator URI %s", *uri));
  if (binary) {
    transport::SendGobsToAggregator(stats, done, *uri, agentName, log);
  } else {
    transport::SendToAggregator(stats, done, *uri, agentName, log);
  }
}

}  // namespace bf::analytics
