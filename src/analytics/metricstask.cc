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

void RunMetricsTask(query::EventSpanQueue& events, transport::StatsQueue& stats, const SubscriberPtr& ticks,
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

}  // namespace bf::analytics
