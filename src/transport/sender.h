#pragma once

// The aggregator senders: the loops that write each metric sample through a
// client, their pacing and bookkeeping, and the agent's sender task with its
// choice of aggregator URI.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "transport/client.h"
#include "transport/encoding.h"

namespace bf::transport {

/// Where the senders write their log lines: the level (bf::log levels) and the
/// text. An empty function means no logging. A FATAL line must not return
/// (the agent's logger exits the process).
using LogSink = std::function<void(int level, const std::string& text)>;
/// The agent's logger.
LogSink AgentLog();

/// The text sender: one datagram of text lines per ~508 bytes of each
/// sample. Runs until `samples` is closed, then signals `done` (when given).
void SendTextToAggregator(Channel<Sample>& samples, Channel<bool>* done, std::string_view uri,
                          std::string_view agentName, const LogSink& log);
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

/// Capacity of the `stats` queue shared by every metric producer.
inline constexpr std::size_t kStatsQueueCapacity = 400;
using StatsQueue = Channel<Sample>;
/// A completion signal (unbuffered: the sender waits until the runner takes it).
using DoneQueue = Channel<bool>;

/// Reports a task state to check-in: (task name, "Started" / "Exited" / "OK").
using CheckinFn = std::function<void(const std::string& name, const std::string& state)>;

/// The dry-run replacement of the aggregator sender: takes samples until
/// `stats` is closed, handing each to `tap` when one is given.
void RunStatsDrain(StatsQueue& stats, const std::function<void(const Sample&)>& tap = {});

/// Time functions used while choosing the aggregator URI (tests replace them).
struct UriChoiceClock {
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  std::function<void(Duration)> sleep = [](Duration d) { std::this_thread::sleep_for(d.chrono()); };
};

/// Picks the first usable aggregator URI: one whose client can be made and can
/// write an empty buffer (for a Unix socket, one that accepts a connection).
/// A failing URI is retried every 300 ms while less than 4 s have passed since
/// the start (one budget for the whole list), then skipped with the log line
/// "Ignoring aggregator URI %s: %v".
Result<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris, const LogSink& log,
                                        const UriChoiceClock& clock = {});

/// The agent's aggregator sender: reports "aggregator.SendToAggregator" to
/// check-in, chooses the URI from `uris` (fatal "No valid aggregator URIs"
/// when none is usable), and runs the binary or text sender until `stats` is
/// closed, then signals `done`.
void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentName,
                      StatsQueue& stats, DoneQueue* done, const CheckinFn& checkin, const LogSink& log = AgentLog(),
                      const UriChoiceClock& clock = {});

}  // namespace bf::transport
