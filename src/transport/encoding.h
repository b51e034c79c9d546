#pragma once

// Metric samples and their observations, and their two wire encodings for the
// aggregator: text lines and binary frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "transport/timestamp.h"

namespace bf::transport {

/// How the aggregator reads a value; the enumerators are the wire letters.
enum class MetricType : std::uint8_t {
  Count = 'c',   ///< an amount for the period just ended (counts, summed times, percentiles)
  Total = 'd',   ///< a running total since the agent started
  Gauge = 'g',   ///< a level measured now
  Timing = 't',  ///< a duration in nanoseconds (text form prints microseconds)
};

/// One named point of a metric sample.
struct Specimen {
  std::string Name;
  double Value = 0;
  MetricType Type = MetricType::Count;
};

/// The unit the encoders take: one point with the host and time of its sample.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  MetricType Type = MetricType::Count;
  Ts Timestamp;
  double Rate = 0;

  /// JSON object with the keys "host", "name", "value" and "ts" (type and rate are left out).
  std::string toJson() const;
};

/// The points one producer measured in one second. Adding a point under an
/// existing name replaces it.
class Sample {
public:
  Sample() = default;
  Sample(std::uint64_t host, Ts timestamp) : Host(host), Timestamp(timestamp) {}

  void Add(std::string name, double value, MetricType type);
  std::size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(name) != Points.end(); }
  /// Looks a point up; nullptr when there is none.
  const Specimen* Find(std::string_view name) const;
  /// One observation per point, carrying this sample's host and time stamp.
  std::vector<Observation> GetObservations() const;

  std::uint64_t Host = 0;
  Ts Timestamp;
  std::map<std::string, Specimen, std::less<>> Points;
};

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
