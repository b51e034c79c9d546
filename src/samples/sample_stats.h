#pragma once

// SampleStats: the sample/digest task, which queues digests, logs first-seen statements and makes samples.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "analytics/filter.h"
#include "api/records.h"
#include "common/channel.h"
#include "common/result.h"
#include "query/query_event.h"
#include "samples/digest_queue.h"
#include "samples/query_log.h"
#include "samples/sample_state.h"

namespace bf::samples {

using SampleQueue = Channel<api::QuerySample>;
using StateQueue = Channel<SampleDigestState>;

/// What the standard sample filter chain is made from.
struct ChainOptions {
  double sampleMinFamilyTime = 1.0;  ///< seconds; 0 or less leaves the long-running filter out
  double sampleInterval = 360.0;     ///< seconds
  std::int64_t maxSampleSlots = 7500;
  std::int64_t sampleRateLimit = 120;
  /// Filters chosen at start-up (audit, audit-first, debug queries), in order.
  std::vector<analytics::FilterPtr> optional;
  /// The whitelist/blacklist filter, when either pattern is set.
  analytics::FilterPtr pattern;
};

/// Builds the standard chain: eligible, long-running, probability, error,
/// limit, the optional filters, drop-unsampled, pattern. Fails when a sketch
/// cannot be sized.
Result<analytics::FilterChain> StandardChain(const ChainOptions& options);

struct SampleStatsOptions {
  std::uint64_t hostId = 0;
  bool dryRun = false;
  std::int64_t maxSampleLength = 4096;
  std::int64_t maxImportantSampleLength = 16384;
};

/// The inputs and outputs of the sample/digest task.
struct SampleStatsIo {
  query::EventSpanQueue* events = nullptr;  ///< fan-out output 1
  DigestQueue* digests = nullptr;            ///< may be absent in a dry run
  SampleQueue* samples = nullptr;            ///< absent when sampling is off
  StateQueue* states = nullptr;
  QueryLog* queryLog = nullptr;  ///< absent without query-log
  /// The time the filters decide at; the wall clock when empty.
  std::function<Time()> now;
};

/// The per-event work of the task, kept apart from its loop so that a
/// benchmark can drive it.
class SampleStatsProcessor {
public:
  SampleStatsProcessor(analytics::FilterChain chain, const SampleStatsOptions& options, const SampleStatsIo& io);

  void Process(query::QueryEvent& event);
  /// Holds the outcome states of the events processed from now on until
  /// flushStates(), so that a batch of events sends its states at once.
  void holdStates() { holdStates_ = true; }
  /// Sends the held states, in order.
  void flushStates();

private:
  void sendState(SampleDigestState s);
  void makeSample(query::QueryEvent& event, bool important);

  analytics::FilterChain chain_;
  SampleStatsOptions options_;
  SampleStatsIo io_;
  bool holdStates_ = false;
  std::vector<SampleDigestState> heldStates_;
};

/// Runs the sample/digest task until the event queue is closed and drained.
void SampleStats(analytics::FilterChain chain, const SampleStatsOptions& options, const SampleStatsIo& io);

}  // namespace bf::samples
