#pragma once

// The metrics task as the runner starts it, and its minute timer.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/query_metrics.h"
#include "analytics/ticker.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "query/query_event.h"
#include "transport/sender.h"

namespace bf::analytics {

/// Delivers the current time on its queue every `period` until stopped; a tick
/// the reader has not taken yet is replaced by the newer one.
class PeriodicTimer {
public:
  explicit PeriodicTimer(Duration period);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  Channel<bf::Time>& C() { return ch_; }
  /// Stops the timer and closes its queue.
  void Stop();

private:
  Channel<bf::Time> ch_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

/// The metrics task as the runner starts it: subscribes nothing itself but
/// takes the "SampleMetrics" subscription of the one-second ticker, runs its
/// own 60-second timer, and runs SampleMetrics until its end condition. On the
/// way out it unsubscribes, so that the ticker can finish.
void RunMetricsTask(query::EventSpanQueue& events, transport::StatsQueue& stats, const SubscriberPtr& ticks,
                    MetricsOptions options, MetricsHooks hooks);

}  // namespace bf::analytics
