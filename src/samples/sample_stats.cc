#include "samples/sample_stats.h"

#include "analytics/filters.h"
#include "log/log.h"

namespace bf::samples {

// The push order is the order handed to NewFilterChain: optional filters come before
// DropUnsampledFilter, and the pattern filter, if set, is last. An error from the probability or
// limit filter ends the build and is returned.
Result<analytics::FilterChain> StandardChain(const ChainOptions& o) {
  std::vector<analytics::FilterPtr> filters;
  filters.push_back(std::make_shared<analytics::EligibleFilter>());
  if (o.sampleMinFamilyTime > 0)
    filters.push_back(std::make_shared<analytics::LongRunningFilter>(o.sampleMinFamilyTime));
  auto probability = analytics::ProbabilityFilter::New(o.sampleInterval, o.maxSampleSlots);
  if (!probability) return probability.error();
  filters.push_back(*probability);
  filters.push_back(std::make_shared<analytics::ErrorFilter>());
  auto limit = analytics::LimitFilter::New(o.sampleRateLimit);
  if (!limit) return limit.error();
  filters.push_back(*limit);
  for (const auto& f : o.optional) filters.push_back(f);
  filters.push_back(std::make_shared<analytics::DropUnsampledFilter>());
  if (o.pattern) filters.push_back(o.pattern);
  return analytics::NewFilterChain(filters);
}

SampleStatsProcessor::SampleStatsProcessor(analytics::FilterChain chain, const SampleStatsOptions& options,
                                           const SampleStatsIo& io)
    : chain_(std::move(chain)), options_(options), io_(io) {
  // The clock can be supplied through io; without one, the coarse system time is used.
  if (!io_.now) io_.now = [] { return Time::coarseNow(); };
}

void SampleStatsProcessor::sendState(SampleDigestState s) {
  if (holdStates_) {
    heldStates_.push_back(s);
    return;
  }
  (void)io_.states->send(s);
}

void SampleStatsProcessor::flushStates() {
  if (!heldStates_.empty()) (void)io_.states->sendAll(heldStates_);
}

void SampleStatsProcessor::Process(query::QueryEvent& event) {
  // A blacklisted event leaves here, with no digest, no sample and no state sent.
  if (event.IsBlacklisted()) return;

  if (!event.Digest().empty() && !options_.dryRun && io_.digests != nullptr) {
    const auto status = io_.digests->QueueQueryDigest(event.QueryID(), event.Digest());
    switch (status) {
      case QueueStatus::Queued:
        sendState(SampleDigestState::DigestSent);
        // The log row depends on Queued, so repeats of a remembered statement add none. A digest
        // forgotten after failed uploads gets another row when it is queued again.
        if (io_.queryLog != nullptr) {
          if (auto st = io_.queryLog->Write(event.Timestamp(), event.QueryID(), event.Digest(), event.Text()); !st)
            log::Debugf("Couldn't log query %v", event.QueryID());
        }
        break;
      case QueueStatus::QueueFull:
        sendState(SampleDigestState::DigestDiscarded);
        break;
      case QueueStatus::AlreadyKnown:
        break;
      default:
        log::Debugln("Unknown status queueing digest:", static_cast<int>(status));
    }
  }

  // Without a samples queue the chain doesn't run, so no filter states are sent either.
  if (io_.samples == nullptr) return;

  const analytics::FilterResult r = chain_.Check(io_.now(), event);
  // These states don't exclude each other: an important, rate-limited and dropped event sends
  // three.
  if (r.Important()) sendState(SampleDigestState::SampleImportant);
  if (r.Audit()) sendState(SampleDigestState::SampleAudit);
  if (r.RateLimited()) sendState(SampleDigestState::SampleRateLimited);

  // Drop wins over Sample. An event with query id 0 is never sampled, though the filters have seen
  // it.
  if (r.Drop()) {
    sendState(SampleDigestState::SampleDropped);
  } else if (r.Sample() && event.QueryID() != 0) {
    makeSample(event, r.Important());
  }
}

void SampleStatsProcessor::makeSample(query::QueryEvent& event, bool important) {
  const std::string& text = event.Text();
  const auto limit = static_cast<std::size_t>(important ? options_.maxImportantSampleLength : options_.maxSampleLength);
  api::QuerySample s;
  // Length is counted in bytes. With a limit of 1000, a text of 1200 keeps its first 1000 and is
  // marked truncated, while one of exactly 1000 stays whole.
  if (text.size() > limit) {
    s.Text.assign(text, 0, limit);
    s.Truncated = true;
    if (important) {
      log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", event.QueryID(),
                  event.Action());
    } else {
      log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", event.QueryID(), event.Action());
    }
  } else {
    s.Text = text;
    log::Debugf("capturing sample for %016x/%s", event.QueryID(), event.Action());
  }
  s.Query = event.QueryID();
  s.Db = event.Database();
  s.User = event.User();
  s.Origin = event.Origin();
  s.ApplicationName = event.ApplicationName();
  s.Host = options_.hostId;
  s.Ts = static_cast<std::uint32_t>(event.Timestamp().unix());
  s.Latency = event.Duration().seconds();
  s.SampleError = event.Error();
  s.SampleWarnings = event.Warnings();
  s.ConnectionId = event.ConnectionId();
  // Internal values exist just on events of this subtype; for others, or when there are none, the
  // field keeps its default.
  if (const auto* internal = dynamic_cast<const query::QueryEventInternal*>(&event)) {
    auto values = internal->Internal();
    if (!values.empty()) s.Internal = std::move(values);
  }
  s.TextEmptyReason = event.TextEmptyReason();

  // trySend gives up on a full queue, so a slow consumer costs samples rather than holding up
  // event processing.
  if (io_.samples->trySend(std::move(s))) {
    sendState(SampleDigestState::SampleSent);
  } else {
    log::Debugf("unable to send sample for %016x/%s", event.QueryID(), event.Action());
    sendState(SampleDigestState::SampleFailedSend);
  }
}

void SampleStats(analytics::FilterChain chain, const SampleStatsOptions& options, const SampleStatsIo& io) {
  SampleStatsProcessor p(std::move(chain), options, io);
  p.holdStates();
  std::vector<query::EventSpan> batch;
  while (io.events->recvBatch(batch)) {
    for (const auto& span : batch) {
      for (const auto& ev : span) p.Process(*ev);
    }
    batch.clear();
    p.flushStates();
  }
}

}  // namespace bf::samples
