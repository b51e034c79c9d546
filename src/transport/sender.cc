#include "transport/sender.h"

#include <mutex>
#include <random>
#include <thread>

#include "common/format.h"
#include "common/metric_name.h"
#include "common/panic.h"
#include "log/log.h"

namespace bf::transport {

namespace {

// Limits a class of log lines to one a minute; the first always passes.
class MinuteLimiter {
public:
  bool allow() {
    const auto now = SteadyClock::now();
    if (used_ && now - last_ < std::chrono::seconds(60)) return false;
    used_ = true;
    last_ = now;
    return true;
  }

private:
  bool used_ = false;
  SteadyClock::time_point last_;
};

void logLine(const LogSink& log, int level, const std::string& text) {
  if (log) log(level, text);
}

// A fatal condition of a sender: the agent's logger ends the process; without
// a logger (or with a test hook that returns) the sender stops with a panic.
[[noreturn]] void fatal(const LogSink& log, const std::string& logText, const std::string& panicText) {
  if (log) {
    log(bf::log::FATAL, logText);
    bf::panic(logText);
  }
  bf::panic(panicText);
}

void signalDone(Channel<bool>* done) {
  if (done) (void)done->send(true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Senders

LogSink AgentLog() {
  return [](int level, const std::string& text) {
    if (level == bf::log::FATAL) bf::log::Fatalf("%s", text);
    bf::log::Writef(level, "%s", text);
  };
}

SentCounter::SentCounter(std::string_view agentName) {
  if (!agentName.empty()) name_ = "agents." + ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

bool SentCounter::stamp(Sample& sample) const {
  const std::size_t n = sample.GetNumMetrics();
  if (n == 0) return false;
  if (!name_.empty()) sample.Add(name_, static_cast<double>(n), MetricType::Count);
  return true;
}

BinarySampleWriter::BinarySampleWriter(Client& client, std::size_t capacity, const LogSink& log)
    : client_(client), capacity_(capacity), log_(log) {
  frame_.reserve(capacity);
}

bool BinarySampleWriter::mayLog() {
  const auto now = SteadyClock::now();
  if (logged_ && now - lastLog_ < std::chrono::seconds(60)) return false;
  logged_ = true;
  lastLog_ = now;
  return true;
}

void BinarySampleWriter::send(const Sample& sample) {
  // The observations of earlier samples are written over, their names'
  // storage kept: a sender of the same points every second allocates nothing.
  std::size_t used = 0;
  std::size_t tooLong = 0;
  for (const auto& [name, sp] : sample.Points()) {
    // A binary frame cannot carry a name longer than 255 bytes: such a point is
    // left out rather than dropping the rest of the sample with it.
    if (sp.Name.size() > kMaxBinaryNameLen) {
      ++tooLong;
      continue;
    }
    if (used == obs_.size()) obs_.emplace_back();
    Observation& o = obs_[used++];
    o.Host = sample.Host;
    o.Name.assign(sp.Name);
    o.Value = sp.Value;
    o.Type = sp.Type;
    o.Timestamp = sample.Timestamp;
    o.Rate = 0;
  }
  if (tooLong > 0 && mayLog()) {
    logLine(log_, bf::log::WARN,
            bf::format("left out %d metric names longer than %d bytes", tooLong, kMaxBinaryNameLen));
  }
  std::span<const Observation> rest(obs_.data(), used);
  while (!rest.empty()) {
    const std::size_t count = encodeObservationsBinbuf(rest, frame_, capacity_);
    if (count == 0) {
      if (mayLog()) logLine(log_, bf::log::ERROR, "encodeObservationsBinbuf returned 0");
      return;
    }
    const WriteResult wr = client_.Write(frame_);
    if (!wr.status.ok() || wr.written < frame_.size()) {
      if (mayLog()) {
        const std::string err = wr.status.ok() ? "<nil>" : wr.status.error().text();
        logLine(log_, bf::log::ERROR,
                bf::format("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v", count, frame_.size(),
                           wr.written, err));
      }
      client_.Reset();
    }
    rest = rest.subspan(count);
  }
}

void PacketPacer::onSample(Sample&& sample, bf::Time now) {
  const Ts nowSec = Ts::From(now);
  const std::int64_t intoSecond = now.unixNanos() % kSecond.nanoseconds();
  if (sample.Timestamp < nowSec) {
    send_(sample);
    return;
  }
  if (intoSecond < kWindow.nanoseconds()) {
    n_ += static_cast<std::int64_t>(sample.GetNumMetrics());
    pending_.push_back(std::move(sample));
    return;
  }
  if (!pending_.empty()) flush();
  if (n_ > 0) {
    avg_ = (static_cast<double>(n_) + 14 * avg_) / 15;
    n_ = 0;
  }
  send_(sample);
}

void PacketPacer::onTick(bf::Time now) {
  const std::int64_t ns = now.unixNanos() % kSecond.nanoseconds();
  if (ns <= kStep.nanoseconds() || pending_.empty()) return;
  const bool all = ns > kWindow.nanoseconds();
  if (all) {
    flush();
    return;
  }
  const std::int64_t elapsed = ns - kStep.nanoseconds();
  const std::int64_t q = elapsed / kWindow.nanoseconds();
  const std::int64_t allowance = (static_cast<std::int64_t>(3 * avg_) + 25) / 50;
  const std::int64_t target = static_cast<std::int64_t>(static_cast<double>(q) * avg_ - static_cast<double>(sent_));
  const std::int64_t goal = sent_ + std::min(allowance, target);
  std::size_t released = 0;
  while (released < pending_.size()) {
    const Sample& s = pending_[released++];
    sent_ += static_cast<std::int64_t>(s.GetNumMetrics());
    send_(s);
    if (sent_ >= goal) break;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(released));
}

void PacketPacer::flush() {
  for (const auto& s : pending_) send_(s);
  pending_.clear();
  sent_ = 0;
}

void RunPacketSender(Client& client, Channel<Sample>& samples, std::string_view agentName, const LogSink& log,
                     const std::function<bf::Time()>& clock) {
  const SentCounter counter(agentName);
  BinarySampleWriter writer(client, kPacketFrameCapacity, log);
  PacketPacer pacer([&](const Sample& s) { writer.send(s); });

  // A random start phase keeps agents started together from ticking together.
  std::mt19937_64 rng(static_cast<std::uint64_t>(bf::Time::now().unixNanos()));
  std::uniform_int_distribution<std::int64_t> phase(0, PacketPacer::kStep.nanoseconds() - 1);
  auto nextTick = SteadyClock::now() + std::chrono::nanoseconds(phase(rng));
  nextTick += PacketPacer::kStep.chrono();

  for (;;) {
    Sample sample;
    const RecvStatus st = samples.recvUntil(sample, nextTick);
    if (st == RecvStatus::Closed) break;
    if (st == RecvStatus::Timeout) {
      pacer.onTick(clock());
      // Like a periodic timer, a late tick does not cause a burst of catch-up ticks.
      const auto now = SteadyClock::now();
      nextTick += PacketPacer::kStep.chrono();
      if (nextTick <= now) {
        const auto behind = (now - nextTick) / PacketPacer::kStep.chrono() + 1;
        nextTick += behind * PacketPacer::kStep.chrono();
      }
      continue;
    }
    if (!counter.stamp(sample)) continue;
    pacer.onSample(std::move(sample), clock());
  }
  pacer.flush();
}

void RunStreamSender(Client& client, Channel<Sample>& samples, std::string_view agentName, const LogSink& log) {
  const SentCounter counter(agentName);
  BinarySampleWriter writer(client, kStreamFrameCapacity, log);
  while (auto sample = samples.recv()) {
    if (!counter.stamp(*sample)) continue;
    writer.send(*sample);
  }
}

void RunTextSender(Client& client, Channel<Sample>& samples, std::string_view agentName, const LogSink& log) {
  const SentCounter counter(agentName);
  MinuteLimiter limiter;
  std::string buf;
  buf.reserve(1016);
  auto bytes = [](const std::string& b) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  };
  Observation obs;  // its name's storage is reused from point to point
  while (auto sample = samples.recv()) {
    if (!counter.stamp(*sample)) continue;
    buf.clear();
    for (const auto& [name, sp] : sample->Points()) {
      obs.Host = sample->Host;
      obs.Name.assign(sp.Name);
      obs.Value = sp.Value;
      obs.Type = sp.Type;
      obs.Timestamp = sample->Timestamp;
      encodeObservation(buf, obs);
      if (buf.size() > 507) {
        (void)client.Write(bytes(buf));
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    if (buf.empty()) continue;
    const WriteResult wr = client.Write(bytes(buf));
    if (!wr.status.ok() && limiter.allow()) {
      logLine(log, bf::log::ERROR, bf::format("error sending message to aggregator: %s", wr.status.error().text()));
    }
  }
}

void SendTextToAggregator(Channel<Sample>& samples, Channel<bool>* done, std::string_view uri,
                          std::string_view agentName, const LogSink& log) {
  auto client = NewClient("auto", uri);
  if (!client) {
    fatal(log, bf::sprint("unable to create client for ", uri, " : ", client.error().text()),
          "unable to create client");
  }
  struct Closer {
    Client& c;
    ~Closer() { (void)c.Close(); }
  } closer{**client};
  if (!(*client)->IsPacketOriented()) bf::panic("plain over unix socket not yet supported");
  RunTextSender(**client, samples, agentName, log);
  signalDone(done);
}

void SendGobsToAggregator(Channel<Sample>& samples, Channel<bool>* done, std::string_view uri,
                          std::string_view agentName, const LogSink& log) {
  auto client = NewClient("auto", uri);
  if (!client) {
    fatal(log, bf::sprint("unable to create client for ", uri, " : ", client.error().text()),
          "unable to create client");
  }
  struct Closer {
    Client& c;
    ~Closer() { (void)c.Close(); }
  } closer{**client};
  if ((*client)->IsPacketOriented()) {
    RunPacketSender(**client, samples, agentName, log);
  } else {
    RunStreamSender(**client, samples, agentName, log);
  }
  signalDone(done);
}

void RunStatsDrain(StatsQueue& stats, const std::function<void(const Sample&)>& tap) {
  while (auto s = stats.recv()) {
    if (tap) tap(*s);
  }
}

Result<std::string> ChooseAggregatorUri(const std::vector<std::string>& uris, const LogSink& log,
                                        const UriChoiceClock& clock) {
  const auto start = clock.now();
  const auto budget = std::chrono::seconds(4);
  for (const auto& uri : uris) {
    for (;;) {
      Status st;
      auto client = NewClient("auto", uri);
      if (client) {
        const WriteResult wr = (*client)->Write({});
        const Status closed = (*client)->Close();
        st = !wr.status.ok() ? wr.status : closed;
      } else {
        st = client.error();
      }
      if (st.ok()) return uri;
      const bool unsupported = st.error().text() == "socket type not supported by OS";
      if (!unsupported && clock.now() - start < budget) {
        clock.sleep(300 * kMillisecond);
        continue;
      }
      if (log) log(bf::log::INFO, bf::format("Ignoring aggregator URI %s: %v", uri, st.error().text()));
      break;
    }
  }
  return Error("No valid aggregator URIs");
}

void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentName,
                      StatsQueue& stats, DoneQueue* done, const CheckinFn& checkin, const LogSink& log,
                      const UriChoiceClock& clock) {
  if (checkin) checkin("aggregator.SendToAggregator", "Started");
  struct Exited {
    const CheckinFn& c;
    ~Exited() {
      if (c) c("aggregator.SendToAggregator", "Exited");
    }
  } exited{checkin};
  auto uri = ChooseAggregatorUri(uris, log, clock);
  if (!uri) {
    if (log) log(bf::log::FATAL, "No valid aggregator URIs");
    bf::panic("No valid aggregator URIs");
  }
  if (log) log(bf::log::INFO, bf::format("Using aggregator URI %s", *uri));
  if (binary) {
    SendGobsToAggregator(stats, done, *uri, agentName, log);
  } else {
    SendTextToAggregator(stats, done, *uri, agentName, log);
  }
}

}  // namespace bf::transport
