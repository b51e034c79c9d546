#pragma once

// The two wire encodings of observations for the aggregator: text lines and
// binary frames.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "transport/sample.h"
#include "transport/timestamp.h"

namespace bf::transport {

/// Appends the text line of one observation (without line feed):
/// "[host ]name value letter", the value in shortest plain decimal, a timing
/// in microseconds with the suffix "us". Panics on an unknown type letter.
void encodeObservation(std::string& buf, const Observation& obs);

/// Fixed frame sizes: datagrams stay under the safe UDP payload, streams
/// use larger frames.
inline constexpr std::size_t kPacketFrameCapacity = 508;
inline constexpr std::size_t kStreamFrameCapacity = 7735;
inline constexpr std::size_t kFrameHeaderLen = 16;
inline constexpr std::size_t kMaxBinaryNameLen = 255;

/// Encodes as many observations from the front of `obs` as fit in one frame
/// of at most `capacity` bytes into `frame` (replacing its contents). The
/// header's host and time stamp are those of the first observation.
/// @return the number of observations in the frame; 0 means no frame (empty
///         list, or the first observation alone does not fit or has a name
///         longer than 255 bytes).
std::size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::vector<std::uint8_t>& frame,
                                     std::size_t capacity);

/// Decodes one binary frame (the whole datagram, or one frame cut from a
/// stream by its length field).
Result<std::vector<Observation>> decodeObservationsBinbuf(std::span<const std::uint8_t> frame);
/// Decodes the text lines of one datagram; the time stamp is not on the wire
/// and is left 0.
Result<std::vector<Observation>> decodeObservationLines(std::string_view text);

}  // namespace bf::transport
