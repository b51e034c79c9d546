#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/dbagent.h"
#include "analytics/polytick.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "pgsql/query.h"
#include "transport/aggregator.h"

namespace bf::analytics {

/// Capacity of the `stats` queue shared by every metric producer.
inline constexpr std::size_t kStatsQueueCapacity = 400;
using StatsQueue = Channel<transport::Sample>;
/// A completion signal (unbuffered: the sender waits until the runner takes it).
using DoneQueue = Channel<bool>;

/// Reports a task state to check-in: (task name, "Started" / "Exited" / "OK").
using CheckinFn = std::function<void(const std::string& name, const std::string& state)>;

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
void RunMetricsTask(query::QueryEventQueue& events, StatsQueue& stats, const SubscriberPtr& ticks,
                    MetricsOptions options, MetricsHooks hooks);

/// The dry-run replacement of the aggregator sender: discards samples until
/// `stats` is closed.
void RunStatsDrain(StatsQueue& stats);

/// Time functions used while choosing the aggregator URI (tests replace them).
struct UriChoiceClock {
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  std::function<void(Duration)> sleep = [](Duration d) { std::this_thread::sleep_for(d.chrono()); };
};

/// Picks the first usable aggregator URI: one whose client can be made and can
/// write an empty buffer (for a Unix socket, one that accepts a connection).
/// A failing URI is retried every 300 ms while less than 4 s have passed since
/// the start (one budget for the whole list), then skipped with the log line
/// "Ignoring aggregator URI %s: %v".
Result<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris, const transport::LogSink& log,
                                        const UriChoiceClock& clock = {});

/// The agent's aggregator sender: reports "aggregator.SendToAggregator" to
/// check-in, chooses the URI from `uris` (fatal "No valid aggregator URIs"
/// when none is usable), and runs the binary or text sender until `stats` is
/// closed, then signals `done`.
void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentName,
                      StatsQueue& stats, DoneQueue* done, const CheckinFn& checkin,
                      const transport::LogSink& log = transport::AgentLog(), const UriChoiceClock& clock = {});

}  // namespace bf::analytics
