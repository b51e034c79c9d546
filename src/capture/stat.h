#pragma once

// Capture statistics of one capture source.

#include <cstdint>
#include <map>
#include <string>

namespace bf::capture {

/// Capture statistics of one capture source. All counts except ConnTracked are
/// cumulative since the source was opened.
struct Stat {
  /// Frames rejected by the decoder, by decode-status name; only non-zero counts are present.
  std::map<std::string, std::uint32_t> DecodeErr;
  std::uint32_t Captured = 0;     ///< frames handed over by the capture library
  std::uint32_t Received = 0;     ///< the library's received count
  std::uint32_t Dropped = 0;      ///< the library's dropped count (buffer full)
  std::uint32_t IfDropped = 0;    ///< the library's interface-dropped count
  std::uint32_t ConnTracked = 0;  ///< connections tracked by the sniffer when asked
  /// Frames cut by the snapshot length and used up to the cut (their missing
  /// payload bytes are gaps of known length); not counted in DecodeErr.
  std::uint32_t Cut = 0;

  /// Sum of all DecodeErr counts.
  std::uint64_t decodeErrTotal() const {
    std::uint64_t sum = 0;
    for (const auto& [name, count] : DecodeErr) sum += count;
    return sum;
  }

  /// "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
  /// DecodeErr being the sum of the per-status counts.
  std::string String() const {
    return "Captured: " + std::to_string(Captured) + "\nDecodeErr: " + std::to_string(decodeErrTotal()) +
           "\nReceived: " + std::to_string(Received) + "\nDropped: " + std::to_string(Dropped) +
           "\nIfDropped: " + std::to_string(IfDropped);
  }
  std::string toString() const { return String(); }
};

}  // namespace bf::capture
