/*
 * Maps each accounting state to fixed text for log lines, through a switch without a default so
 * that compilers can warn about an unhandled enumerator.
 */
#include "samples/sample_state.h"

namespace bf::samples {

std::string_view Name(SampleDigestState s) {
  switch (s) {
    case SampleDigestState::SampleSent: return "SampleSent";
    case SampleDigestState::SampleFailedSend: return "SampleFailedSend";
    case SampleDigestState::SampleAudit: return "SampleAudit";
    case SampleDigestState::SampleImportant: return "SampleImportant";
    case SampleDigestState::SampleRateLimited: return "SampleRateLimited";
    case SampleDigestState::SampleDropped: return "SampleDropped";
    case SampleDigestState::DigestSent: return "DigestSent";
    case SampleDigestState::DigestDiscarded: return "DigestDiscarded";
  }
  // Reached when a number outside the enumerators was cast to the type.
  return "unknown";
}

}  // namespace bf::samples
