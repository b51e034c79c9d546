#pragma once

// What the sample/digest task did with one event, as told to the accounting task.

#include <cstdint>
#include <string_view>

namespace bf::samples {

/// One outcome of the sample/digest task, sent to the accounting task that
/// counts them. The values are fixed: they index the accounting counters.
enum class SampleDigestState : std::uint8_t {
  SampleSent = 0,        ///< a sample record was accepted by the samples queue
  SampleFailedSend = 1,  ///< the samples queue was full
  SampleAudit = 2,       ///< the filter result had the audit bits
  SampleImportant = 3,   ///< the filter result had IMPORTANT
  SampleRateLimited = 4, ///< the filter result had RATELIMITED
  SampleDropped = 5,     ///< the filter result had DROP
  DigestSent = 6,        ///< a digest was queued for the API
  DigestDiscarded = 7,   ///< a new digest found the digest queue full
};

inline constexpr int kSampleDigestStates = 8;

/// The state's name, for debug lines ("DigestSent").
std::string_view Name(SampleDigestState s);

}  // namespace bf::samples
