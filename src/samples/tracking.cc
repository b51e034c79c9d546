#include "samples/tracking.h"

#include <utility>

#include "api/checkin.h"
#include "api/client.h"
#include "common/format.h"
#include "log/log.h"

namespace bf::samples {

namespace {

// Metric name parts of the counters, in the order of the states' values.
constexpr const char* kCounterNames[kSampleDigestStates] = {
    "samples_sent",        "samples_failedsend", "samples_audit", "samples_important",
    "samples_ratelimited", "samples_dropped",    "digests_sent",  "digests_discarded",
};

}  // namespace

// Members are initialised in the order the class declares them, so hooks_ must stay declared
// before level_ and detector_, which read it.
SampleDigestTracker::SampleDigestTracker(TrackingOptions options, TrackingHooks hooks)
    : opt_(std::move(options)),
      hooks_(std::move(hooks)),
      level_(hooks_.level ? hooks_.level : digest::LevelForAgent(opt_.agentSegment)),
      detector_(
          analytics::ratedetector::Detector::New(opt_.maxAvgDigestRate, hooks_.clock ? hooks_.clock : bf::Time::now)) {
  // From here on the clock is set, and onState and checkRate call it without a check.
  if (!hooks_.clock) hooks_.clock = bf::Time::now;
  const std::string prefix = "agents." + opt_.agentSegment + ".";
  // With the default segment the first name becomes "agents.bf_pgsql_query.samples_sent.tput".
  for (int i = 0; i < kSampleDigestStates; ++i) names_[i] = prefix + kCounterNames[i] + ".tput";
  avgTputName_ = prefix + "digests.avg_tput";
  highRateName_ = prefix + "digests.high_rate";
}

void SampleDigestTracker::onState(SampleDigestState state) {
  const auto v = static_cast<std::uint8_t>(state);
  if (v < kSampleDigestStates) {
    ++counts_[v];
    countedSinceTick_ = true;
  } else {
    bf::log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<unsigned>(v));
  }
  // Outcomes other than DigestSent still pass the current time to the detector, with an increment
  // of 0.
  detector_.Inc(state == SampleDigestState::DigestSent ? 1 : 0, hooks_.clock());
}

std::optional<transport::Sample> SampleDigestTracker::finalReport(bf::Time now) {
  if (!countedSinceTick_) return std::nullopt;
  // onTick clears the flag, so a second call without new outcomes reports nothing.
  return onTick(now + kSecond);
}

std::optional<transport::Sample> SampleDigestTracker::onTick(bf::Time tick) {
  countedSinceTick_ = false;
  transport::Sample s = recycler_->take(opt_.hostId, transport::Ts::From(tick));
  for (int i = 0; i < kSampleDigestStates; ++i) {
    s.Add(names_[i], static_cast<double>(counts_[i]), transport::MetricType::Total);
  }
  s.Add(avgTputName_, detector_.Rate(), transport::MetricType::Gauge);
  checkRate(s);
  if (opt_.dryRun) return std::nullopt;
  return s;
}

void SampleDigestTracker::checkRate(transport::Sample& s) {
  if (!detector_.HighRate()) return;
  s.Add(highRateName_, 1, transport::MetricType::Gauge);
  // The order matters: Increase() changes the level, so it is reached only with autolimit on and a
  // controller present. When it returns false, nothing is announced and the detector keeps its
  // state.
  if (!opt_.autolimitDigestRate || level_ == nullptr || !level_->Increase()) return;
  const std::string message = bf::format(
      "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been increased in the agent "
      "to limit the number of distinct queries. Please contact Brackenfold for support.",
      detector_.Rate());
  if (hooks_.sendEvent) {
    api::Event ev;
    ev.Start = static_cast<std::uint32_t>(hooks_.clock().unix());
    ev.UUID = api::checkin::NewEventId();
    ev.Host = opt_.hostId;
    ev.Type = "High Distinct Query Rate";
    ev.Metric = avgTputName_;
    ev.Level = "warn";
    ev.Message = message;
    if (const Status st = hooks_.sendEvent(ev); !st) {
      bf::log::Warnln("Failed to send high distinct query rate event:", st.error().text());
      bf::log::Println(message);
    }
  } else {
    // No API to tell (dry run): the log still says why digests got coarser.
    bf::log::Println(message);
  }
  // A fresh warm-up: a further reaction needs three more high buckets.
  detector_ = analytics::ratedetector::Detector::New(opt_.maxAvgDigestRate, hooks_.clock);
}

void TrackSamplesDigests(SampleStateQueue& states, Channel<bf::Time>& ticks, transport::StatsQueue& stats,
                         TrackingOptions options, TrackingHooks hooks) {
  const auto clock = hooks.clock ? hooks.clock : analytics::ratedetector::Clock(bf::Time::now);
  SampleDigestTracker tracker(std::move(options), std::move(hooks));
  // States come in batches when the queue batches (one a wake-up per batch).
  std::vector<SampleDigestState> batch;
  bool closed = false;
  std::optional<bf::Time> tick;
  const auto count = [&] {
    for (const auto s : batch) tracker.onState(s);
    batch.clear();
  };
  Select sel;
  sel.recvBatch(states, batch, closed).recv(ticks, tick);
  for (;;) {
    const int fired = sel.wait();
    if (fired == 0) {
      count();
      if (closed) {
        if (auto sample = tracker.finalReport(clock())) (void)stats.send(std::move(*sample));
        return;
      }
    } else if (fired == 1) {
      if (!tick) {
        // The ticker stopped first (the agent is ending): what was counted
        // since the last tick still goes out, as when the states end first.
        states.takeAll(batch);
        count();
        if (auto sample = tracker.finalReport(clock())) (void)stats.send(std::move(*sample));
        return;
      }
      // States still waiting in a batch belong to the second that just ended.
      states.takeAll(batch);
      count();
      if (auto sample = tracker.onTick(*tick)) {
        if (!stats.send(std::move(*sample))) return;
      }
    }
  }
}

std::function<Status(const api::Event&)> ApiEventSender(std::shared_ptr<api::Client> client) {
  // The lambda shares ownership, so the client lives as long as the returned function.
  return [client = std::move(client)](const api::Event& ev) { return client->Events.Create(ev); };
}

api::Event HighTagRateApiEvent(const analytics::HighTagRateEvent& ev) {
  api::Event out;
  out.Start = static_cast<std::uint32_t>(ev.Start);
  out.UUID = api::checkin::NewEventId();
  out.Host = ev.Host;
  out.Type = ev.Type;
  out.Metric = ev.Metric;
  out.Level = ev.Level;
  out.Message = ev.Message;
  return out;
}

}  // namespace bf::samples
