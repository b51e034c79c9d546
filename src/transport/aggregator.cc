#include "transport/aggregator.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/panic.h"
#include "log/log.h"
#include "transport/telemetry.h"

namespace bf::transport {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void putBe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint64_t getBe(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool knownType(std::uint8_t letter) {
  return letter == 'c' || letter == 'd' || letter == 'g' || letter == 't';
}

// Shortest plain decimal that reads back to the same double ("12", "0.25").
void appendNumber(std::string& buf, double v) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char tmp[400];
  const auto res = std::to_chars(tmp, tmp + sizeof(tmp), v, std::chars_format::fixed);
  buf.append(tmp, res.ptr);
}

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

// ---------------------------------------------------------------------------
// Clients

class UdpClientImpl final : public Client {
public:
  UdpClientImpl(int fd, sockaddr_storage dst, socklen_t dstLen) : fd_(fd), dst_(dst), dstLen_(dstLen) {}
  ~UdpClientImpl() override { (void)Close(); }

  Status Close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error("close: " + errnoText(errno));
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return {0, Error("UDPClient.Write: closed")};
    const ssize_t n =
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
    if (n < 0) return {0, Error("write udp: " + errnoText(errno))};
    return {static_cast<std::size_t>(n), {}};
  }

private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
};

class UnixClientImpl final : public Client {
public:
  explicit UnixClientImpl(std::string path) : dst_(std::move(path)) {}
  ~UnixClientImpl() override { (void)Close(); }

  Status Close() override {
    std::lock_guard lock(mu_);
    dst_.reset();
    return closeConnLocked();
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard lock(mu_);
    (void)closeConnLocked();
  }
  WriteResult Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      if (!dst_) return {0, Error("UnixClient.Write: closed")};
      if (!connectLocked()) return {0, Error("UnixClient.Write: cannot connect")};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        (void)closeConnLocked();
        return {done, Error("write unix " + *dst_ + ": " + errnoText(err))};
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (!bytes.empty() && done == 0) {
      (void)closeConnLocked();
      return {0, Error(bf::format("UnixClient.Write: Write returned with nr=%d for write len=%d", done, bytes.size()))};
    }
    return {done, {}};
  }

private:
  bool connectLocked() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (dst_->size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, dst_->data(), dst_->size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  Status closeConnLocked() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error("close: " + errnoText(errno));
    return {};
  }

  std::mutex mu_;
  std::optional<std::string> dst_;
  int fd_ = -1;
};

std::mutex& dummyMutex() {
  static std::mutex mu;
  return mu;
}
std::string& dummyBuffer() {
  static std::string buf;
  return buf;
}

class DummyClient final : public Client {
public:
  Status Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(dummyMutex());
    auto& buf = dummyBuffer();
    buf.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (bytes.empty() || bytes.back() != '\n') buf.push_back('\n');
    return {bytes.size(), {}};
  }
};

// Splits "host:port" or "[v6]:port".
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return true;
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
  port = std::string(addr.substr(colon + 1));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::string Observation::toJson() const {
  nlohmann::json j;
  j["host"] = Host;
  j["name"] = Name;
  j["value"] = Value;
  j["ts"] = Timestamp.seconds();
  return j.dump();
}

void Sample::Add(std::string name, double value, MetricType type) {
  auto it = Points.find(name);
  if (it != Points.end()) {
    it->second.Value = value;
    it->second.Type = type;
    return;
  }
  Specimen s{name, value, type};
  Points.emplace(std::move(name), std::move(s));
}

const Specimen* Sample::Find(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? nullptr : &it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, sp] : Points) out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  return out;
}

// ---------------------------------------------------------------------------
// Client construction

Result<ClientPtr> UDPClient(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return Error(bf::format("address %s: missing port in address", address));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Error(bf::format("lookup %s: %s", address, rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  sockaddr_storage dst{};
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  const socklen_t dstLen = res->ai_addrlen;
  const int dstFamily = res->ai_family;
  ::freeaddrinfo(res);

  const int fd = ::socket(dstFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen " + std::string(network) + ": " + errnoText(errno));
  // An ephemeral port on all local addresses of the destination's family.
  sockaddr_storage local{};
  socklen_t localLen = 0;
  if (dstFamily == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    localLen = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&local);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    localLen = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
    const int err = errno;
    ::close(fd);
    return Error("listen " + std::string(network) + ": " + errnoText(err));
  }
  return ClientPtr(std::make_unique<UdpClientImpl>(fd, dst, dstLen));
}

Result<ClientPtr> UnixClient(std::string_view path) {
  if (path.empty()) return Error("UnixClient: empty socket path");
  return ClientPtr(std::make_unique<UnixClientImpl>(std::string(path)));
}

std::string DummyClientBufferForTest() {
  std::lock_guard lock(dummyMutex());
  return dummyBuffer();
}

Result<ClientPtr> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyClientAddress) {
    std::lock_guard lock(dummyMutex());
    dummyBuffer().clear();
    return ClientPtr(std::make_unique<DummyClient>());
  }
  if (network == "auto") network = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  bf::panic("unsupported network type: " + std::string(network));
}

// ---------------------------------------------------------------------------
// Encodings

void encodeObservation(std::string& buf, const Observation& obs) {
  if (obs.Host != 0) {
    buf += std::to_string(obs.Host);
    buf.push_back(' ');
  }
  buf += obs.Name;
  buf.push_back(' ');
  switch (obs.Type) {
    case MetricType::Count:
    case MetricType::Total:
    case MetricType::Gauge:
      appendNumber(buf, obs.Value);
      break;
    case MetricType::Timing:
      appendNumber(buf, obs.Value / 1000);
      buf += "us";
      break;
    default:
      bf::panic(std::string("unimplemented type ") + static_cast<char>(obs.Type));
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
}

std::size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::vector<std::uint8_t>& frame,
                                     std::size_t capacity) {
  frame.clear();
  if (obs.empty() || capacity > 0xFFFF) return 0;
  std::size_t len = kFrameHeaderLen;
  std::size_t count = 0;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxBinaryNameLen || len + 10 + o.Name.size() > capacity) break;
    len += 10 + o.Name.size();
    ++count;
  }
  if (count == 0) return 0;
  frame.resize(len);
  std::uint8_t* p = frame.data();
  putBe16(p, static_cast<std::uint16_t>(len));
  putBe16(p + 2, static_cast<std::uint16_t>(count));
  putBe64(p + 4, obs[0].Host);
  putBe32(p + 12, obs[0].Timestamp.seconds());
  p += kFrameHeaderLen;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& o = obs[i];
    std::uint64_t bits;
    std::memcpy(&bits, &o.Value, sizeof(bits));
    putBe64(p, bits);
    p[8] = static_cast<std::uint8_t>(o.Type);
    p[9] = static_cast<std::uint8_t>(o.Name.size());
    std::memcpy(p + 10, o.Name.data(), o.Name.size());
    p += 10 + o.Name.size();
  }
  return count;
}

Result<std::vector<Observation>> decodeObservationsBinbuf(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameHeaderLen)
    return Error(bf::format("frame of %d bytes is shorter than its header", frame.size()));
  const std::size_t len = getBe(frame.data(), 2);
  const std::size_t count = getBe(frame.data() + 2, 2);
  if (len != frame.size()) return Error(bf::format("frame length field %d does not match %d bytes", len, frame.size()));
  const std::uint64_t host = getBe(frame.data() + 4, 8);
  const Ts ts(static_cast<std::uint32_t>(getBe(frame.data() + 12, 4)));
  std::vector<Observation> out;
  out.reserve(count);
  std::size_t pos = kFrameHeaderLen;
  for (std::size_t i = 0; i < count; ++i) {
    if (frame.size() - pos < 10) return Error(bf::format("observation %d truncated", i));
    const std::uint64_t bits = getBe(frame.data() + pos, 8);
    const std::uint8_t type = frame[pos + 8];
    const std::size_t nameLen = frame[pos + 9];
    if (!knownType(type)) return Error(bf::format("observation %d has unknown type %d", i, type));
    if (frame.size() - pos - 10 < nameLen) return Error(bf::format("observation %d name truncated", i));
    Observation o;
    o.Host = host;
    o.Timestamp = ts;
    std::memcpy(&o.Value, &bits, sizeof(bits));
    o.Type = static_cast<MetricType>(type);
    o.Name.assign(reinterpret_cast<const char*>(frame.data() + pos + 10), nameLen);
    out.push_back(std::move(o));
    pos += 10 + nameLen;
  }
  if (pos != frame.size()) return Error(bf::format("%d bytes after the last observation", frame.size() - pos));
  return out;
}

Result<std::vector<Observation>> decodeObservationLines(std::string_view text) {
  std::vector<Observation> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string_view> f;
    std::size_t pos = 0;
    while (pos <= line.size()) {
      const auto sp = line.find(' ', pos);
      f.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    if (f.size() != 3 && f.size() != 4) return Error(bf::format("malformed line %q", line));
    Observation o;
    std::size_t k = 0;
    if (f.size() == 4) {
      const auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.Host);
      if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size()) return Error(bf::format("bad host in %q", line));
      k = 1;
    }
    o.Name = std::string(f[k]);
    if (f[k + 2].size() != 1 || !knownType(static_cast<std::uint8_t>(f[k + 2][0]))) {
      return Error(bf::format("bad type in %q", line));
    }
    o.Type = static_cast<MetricType>(f[k + 2][0]);
    std::string_view v = f[k + 1];
    if (o.Type == MetricType::Timing) {
      if (v.size() < 2 || v.substr(v.size() - 2) != "us") return Error(bf::format("timing without unit in %q", line));
      v.remove_suffix(2);
    }
    const auto r = std::from_chars(v.data(), v.data() + v.size(), o.Value);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
      if (v == "NaN") {
        o.Value = std::nan("");
      } else if (v == "+Inf" || v == "-Inf") {
        o.Value = v[0] == '+' ? HUGE_VAL : -HUGE_VAL;
      } else {
        return Error(bf::format("bad value in %q", line));
      }
    }
    if (o.Type == MetricType::Timing) o.Value *= 1000;
    out.push_back(std::move(o));
  }
  return out;
}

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
  obs_.clear();
  obs_.reserve(sample.Points.size());
  std::size_t tooLong = 0;
  for (const auto& [name, sp] : sample.Points) {
    // A binary frame cannot carry a name longer than 255 bytes: such a point is
    // left out rather than dropping the rest of the sample with it.
    if (sp.Name.size() > kMaxBinaryNameLen) {
      ++tooLong;
      continue;
    }
    obs_.push_back(Observation{sample.Host, sp.Name, sp.Value, sp.Type, sample.Timestamp, 0});
  }
  if (tooLong > 0 && mayLog()) {
    logLine(log_, bf::log::WARN,
            bf::format("left out %d metric names longer than %d bytes", tooLong, kMaxBinaryNameLen));
  }
  std::span<const Observation> rest(obs_);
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
  while (auto sample = samples.recv()) {
    if (!counter.stamp(*sample)) continue;
    buf.clear();
    for (const auto& [name, sp] : sample->Points) {
      encodeObservation(buf, Observation{sample->Host, sp.Name, sp.Value, sp.Type, sample->Timestamp, 0});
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

void SendToAggregator(Channel<Sample>& samples, Channel<bool>* done, std::string_view uri, std::string_view agentName,
                      const LogSink& log) {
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

}  // namespace bf::transport
