#pragma once

// The sample/digest accounting task: running counts of what the sample/digest
// task did, reported every second, and the distinct-statement rate reaction.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "analytics/query_metrics.h"
#include "analytics/ratedetector.h"
#include "api/records.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "digest/digestlevel.h"
#include "samples/sample_state.h"
#include "transport/encoding.h"
#include "transport/sender.h"

namespace bf::api {
class Client;
}

namespace bf::samples {

/// The queue of outcomes from the sample/digest task to the accounting task.
using SampleStateQueue = Channel<SampleDigestState>;

/// Settings of the accounting task.
struct TrackingOptions {
  std::uint64_t hostId = 0;
  bool dryRun = false;
  /// Threshold of the distinct-statement rate detector (`max-avg-digest-rate`).
  double maxAvgDigestRate = 10.0;
  /// Raise the digest level on a high distinct-statement rate (`autolimit-digest-rate`).
  bool autolimitDigestRate = true;
  /// Metric segment; it also chooses the digest level controller.
  std::string agentSegment = "bf_pgsql_query";
};

/// What the accounting task calls outside itself. Every member may be empty.
struct TrackingHooks {
  /// Sends an event to the service. Empty: no API client.
  std::function<Status(const api::Event&)> sendEvent;
  /// The wall clock of the rate detector (increments, warm-up, event start).
  analytics::ratedetector::Clock clock;
  /// The digest level raised on a high rate. Empty: the controller chosen
  /// by the agent segment (none for a segment without one).
  digest::LevelController* level = nullptr;
};

/// The accounting task's state: the eight counters and the rate detector.
/// Driven by TrackSamplesDigests; usable directly in tests.
class SampleDigestTracker {
public:
  SampleDigestTracker(TrackingOptions options, TrackingHooks hooks);

  /// Counts one outcome and feeds the rate detector (1 for DigestSent, 0 otherwise).
  void onState(SampleDigestState state);
  /// The second's sample for the tick at `tick`, after the high-rate check
  /// (which may raise the digest level and send an event). Nothing in dry-run mode.
  std::optional<transport::Sample> onTick(bf::Time tick);
  /// The counts once more when the task ends, if any outcome arrived since the
  /// last tick, so that the last partial second is not lost; stamped with the
  /// second the next tick would have carried. Nothing in dry-run mode.
  std::optional<transport::Sample> finalReport(bf::Time now);

  std::uint64_t count(SampleDigestState state) const { return counts_[static_cast<std::size_t>(state)]; }
  const analytics::ratedetector::Detector& detector() const { return detector_; }

private:
  void checkRate(transport::Sample& s);

  TrackingOptions opt_;
  TrackingHooks hooks_;
  digest::LevelController* level_;
  analytics::ratedetector::Detector detector_;
  std::array<std::uint64_t, kSampleDigestStates> counts_{};
  bool countedSinceTick_ = false;
  std::array<std::string, kSampleDigestStates> names_;
  std::string avgTputName_, highRateName_;
  std::shared_ptr<transport::SampleRecycler> recycler_ = transport::SampleRecycler::New();
};

/// The accounting task: counts the outcomes arriving on `states` and puts a
/// sample on `stats` at every tick of `ticks` (unless dry run). Ends when
/// either queue is closed; when `states` closes, the counts of the last
/// partial second are sent first.
void TrackSamplesDigests(SampleStateQueue& states, Channel<bf::Time>& ticks, transport::StatsQueue& stats,
                         TrackingOptions options, TrackingHooks hooks);

/// Sends `event` through the API client's event service.
std::function<Status(const api::Event&)> ApiEventSender(std::shared_ptr<api::Client> client);

/// The service event of a high distinct tag rate reaction, with its start
/// time and a new random identifier.
api::Event HighTagRateApiEvent(const analytics::HighTagRateEvent& ev);

}  // namespace bf::samples
