#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "transport/ts.h"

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

/// Outcome of one client write: bytes written and the error, if any.
struct WriteResult {
  std::size_t written = 0;
  Status status;
};

/// A transport to the aggregator.
class Client {
public:
  virtual ~Client() = default;
  /// Releases the socket.
  virtual Status Close() = 0;
  /// True when each write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  /// Forgets the connection so that the next write reconnects.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const std::uint8_t> bytes) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

/// The address that selects the in-memory test client.
inline constexpr std::string_view kDummyClientAddress = "STA_test_dummy";

/// Makes a client. Network "auto" picks "unix" for an address beginning with
/// "/" and "udp" otherwise; "udp", "udp4" and "udp6" take "host:port"; "unix"
/// takes a socket path. Any other network name is a programming error (panic).
Result<ClientPtr> NewClient(std::string_view network, std::string_view address);
/// A UDP socket on an ephemeral local port, sending each write as one datagram.
Result<ClientPtr> UDPClient(std::string_view network, std::string_view address);
/// A Unix-domain stream client that connects on its first write and again
/// after a failed write or a Reset.
Result<ClientPtr> UnixClient(std::string_view path);
/// Everything the in-memory client received since the last NewClient for it.
std::string DummyClientBufferForTest();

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

/// Where the senders write their log lines: the level (bf::log levels) and the
/// text. An empty function means no logging. A FATAL line must not return
/// (the agent's logger exits the process).
using LogSink = std::function<void(int level, const std::string& text)>;
/// The agent's logger.
LogSink AgentLog();

/// The text sender: one datagram of text lines per ~508 bytes of each
/// sample. Runs until `samples` is closed, then signals `done` (when given).
void SendToAggregator(Channel<Sample>& samples, Channel<bool>* done, std::string_view uri, std::string_view agentName,
                      const LogSink& log);
/// The binary sender: paced datagrams over UDP, frames of up to 7735 bytes
/// over a stream socket. Runs until `samples` is closed, then signals `done`.
void SendGobsToAggregator(Channel<Sample>& samples, Channel<bool>* done, std::string_view uri,
                          std::string_view agentName, const LogSink& log);

/// Writes a sample as binary frames of at most `capacity` bytes. Errors are
/// logged at most once a minute and reset the client; data is never retried.
class BinarySampleWriter {
public:
  BinarySampleWriter(Client& client, std::size_t capacity, const LogSink& log);
  void send(const Sample& sample);

private:
  bool mayLog();

  Client& client_;
  const std::size_t capacity_;
  const LogSink& log_;
  std::vector<std::uint8_t> frame_;
  std::vector<Observation> obs_;
  bool logged_ = false;
  SteadyClock::time_point lastLog_;
};

/// Adds the per-sample bookkeeping point "agents.<agent>.metrics_sent.count"
/// (the number of points the sample had). Returns false for a sample without
/// points, which senders skip.
class SentCounter {
public:
  explicit SentCounter(std::string_view agentName);
  bool stamp(Sample& sample) const;

private:
  std::string name_;
};

/// Spreads the samples of one second over the first 725 ms of the next, in
/// 29 ms steps, so that a burst of per-second samples from many producers does
/// not overflow the aggregator's socket buffer. Samples of an earlier second
/// are sent at once. The pacer only decides; `send` writes.
class PacketPacer {
public:
  static constexpr Duration kStep = 29 * kMillisecond;
  static constexpr Duration kWindow = 725 * kMillisecond;

  explicit PacketPacer(std::function<void(const Sample&)> send) : send_(std::move(send)) {}

  /// A sample (already stamped) arrived at wall-clock time `now`.
  void onSample(Sample&& sample, bf::Time now);
  /// The 29 ms ticker fired at wall-clock time `now`.
  void onTick(bf::Time now);
  /// Sends everything pending, in order.
  void flush();

  std::size_t pending() const { return pending_.size(); }
  double averagePointsPerSecond() const { return avg_; }

private:
  std::function<void(const Sample&)> send_;
  std::vector<Sample> pending_;
  std::int64_t n_ = 0;
  double avg_ = 100.0;
  std::int64_t sent_ = 0;
};

/// The paced datagram sender loop over an open packet client; returns when
/// `samples` is closed, after sending what is pending. `clock` gives the
/// wall-clock time (tests shift it).
void RunPacketSender(Client& client, Channel<Sample>& samples, std::string_view agentName, const LogSink& log,
                     const std::function<bf::Time()>& clock = bf::Time::now);
/// The stream sender loop: each sample as frames of up to 7735 bytes.
void RunStreamSender(Client& client, Channel<Sample>& samples, std::string_view agentName, const LogSink& log);
/// The text sender loop over an open packet client.
void RunTextSender(Client& client, Channel<Sample>& samples, std::string_view agentName, const LogSink& log);

}  // namespace bf::transport
