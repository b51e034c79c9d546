#include "tcp/sniffer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/format.h"
#include "log/log.h"
#include "tcp/capture_filter.h"

namespace bf::tcp {

using capture::TcpPacket;

namespace {

// One lock for the registry, the changes to every sniffer's connection table
// (and, with connection tasks, every access to the table and usage list), and
// the byte totals of sniffers that have ended.
std::mutex registryLock;
std::map<std::string, TcpConnectionSniffer*> snifferRegistry;
// Sniffers whose loop runs, for the byte totals.
std::set<const TcpConnectionSniffer*> runningSniffers;
uint64_t endedRequestBytes = 0;
uint64_t endedResponseBytes = 0;
std::atomic<uint32_t> requestSeen{0};
std::atomic<uint32_t> responseSeen{0};

constexpr std::string_view kTestDevice = "BFtestDEV";

// Drops of the largest buffer for the process-wide bound, and their log
// line, written at most once a minute (under registryLock).
std::atomic<uint64_t> streamMemoryDrops{0};
uint64_t dropsLogged = 0;
Time lastDropLog;
bool dropLogged = false;
std::function<Time()> dropClock = [] { return Time::now(); };

std::string panicText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

bool takeFlag(std::atomic<uint32_t>& flag) {
  uint32_t expected = 1;
  return flag.compare_exchange_strong(expected, 0);
}

}  // namespace

std::string_view toString(CapSyncMode mode) {
  switch (mode) {
    case CapSync:
      return "sync";
    case CapAsync:
      return "async";
    case CapAuto:
      return "auto";
  }
  return "unknown";
}

Result<CapSyncMode> ParseCapSyncMode(std::string_view text) {
  std::string lower(text);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "sync") return CapSync;
  if (lower == "async") return CapAsync;
  if (lower == "auto") return CapAuto;
  return Error("Unknown capture mode");
}

uint64_t ipv6hash48(const uint8_t o[16]) {
  const uint64_t b0 = o[0] ^ o[6] ^ o[10];
  const uint64_t b1 = o[1] ^ o[7] ^ o[11];
  const uint64_t b2 = o[2] ^ o[8] ^ o[12];
  const uint64_t b3 = o[3] ^ o[9] ^ o[13];
  const uint64_t b4 = o[4] ^ static_cast<uint8_t>(o[6] + o[7]) ^ o[14];
  const uint64_t b5 = o[5] ^ static_cast<uint8_t>(o[8] + o[9]) ^ o[15];
  return (b0 << 40) | (b1 << 32) | (b2 << 24) | (b3 << 16) | (b4 << 8) | b5;
}

uint64_t endpointKey(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, bool ipv4, uint16_t port) {
  if (ipv4) return (static_cast<uint64_t>(a0) << 16) | port;
  uint8_t o[16];
  const uint32_t words[4] = {a0, a1, a2, a3};
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) o[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  return (ipv6hash48(o) << 16) | port;
}

uint64_t bindingKey(const TcpAddr& addr) {
  const auto& b = addr.IP.bytes;
  if (addr.IP.isIPv4()) {
    const uint32_t word = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return (static_cast<uint64_t>(word) << 16) | addr.Port;
  }
  return (ipv6hash48(b.data()) << 16) | addr.Port;
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard<std::mutex> lock(registryLock);
  std::pair<uint64_t, uint64_t> total{endedRequestBytes, endedResponseBytes};
  for (const auto* s : runningSniffers) {
    const auto [req, resp] = s->byteCounts();
    total.first += req;
    total.second += resp;
  }
  return total;
}

void nukeAllSniffers() {
  std::lock_guard<std::mutex> lock(registryLock);
  for (auto& [name, sniffer] : snifferRegistry) {
    try {
      sniffer->BreakLoop();
    } catch (...) {
      // One sniffer failing to stop must not keep the others running.
    }
  }
}

bool takeRequestSeen() {
  return takeFlag(requestSeen);
}
bool takeResponseSeen() {
  return takeFlag(responseSeen);
}
void markSeenForTest(bool request, bool response) {
  if (request) requestSeen.store(1);
  if (response) responseSeen.store(1);
}

TcpConnectionSniffer::TcpConnectionSniffer(std::unique_ptr<capture::TcpPacketGenerator> handle,
                                           TcpConnectionHandlerFactory factory, const SnifferSettings& settings)
    : syncMode(settings.captureMode),
      streamLengthLimit(settings.streamLengthLimit),
      handle_(std::move(handle)),
      handlerFactory_(std::move(factory)) {}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  // Connection tasks call back into the sniffer until their very end.
  while (activeAsyncConns_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (handle_) handle_->Close();
}

Result<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::NewTcpConnectionSniffer(
    const Netdevice& device, const SnifferSettings& settings, TcpConnectionHandlerFactory factory) {
  auto pcap = capture::customPcapOpenLive(device.Name, settings.captureBuflen, settings.captureSnaplen,
                                          settings.captureTimeout);
  if (!pcap) return Error(format("cannot capture on %s: %s", device.Name, pcap.error()));
  auto handle = std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*pcap));
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer(std::move(handle), std::move(factory), settings));
  return setup(std::move(s), device, settings, device.Name);
}

Result<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::NewTcpDumpSniffer(
    std::string_view path, std::string_view bindings, const SnifferSettings& settings,
    TcpConnectionHandlerFactory factory) {
  auto pcap = capture::Pcap::OpenOffline(path);
  if (!pcap)
    return Error(format("cannot read %s: %s", path, capture::FileOpenFailureText(std::string(path), pcap.error().text())));
  auto handle = std::make_unique<capture::LibpcapTcpPacketGenerator>(std::move(*pcap));
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer(std::move(handle), std::move(factory), settings));
  const Netdevice device = DenormalizeBindings(bindings, settings.ipv6, true, kTestDevice);
  return setup(std::move(s), device, settings, std::string(path));
}

std::unique_ptr<TcpConnectionSniffer> TcpConnectionSniffer::NewSourceSniffer(
    std::string_view name, std::unique_ptr<capture::TcpPacketGenerator> source, std::vector<TcpAddr> bindings,
    const SnifferSettings& settings, TcpConnectionHandlerFactory factory) {
  std::unique_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer(std::move(source), std::move(factory), settings));
  s->device_ = std::string(name);
  s->sourceDirection_ = true;
  s->bindings_ = std::move(bindings);
  return s;
}

Result<std::unique_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::setup(std::unique_ptr<TcpConnectionSniffer> s,
                                                                          const Netdevice& device,
                                                                          const SnifferSettings& settings,
                                                                          const std::string& shownName) {
  s->device_ = device.Name;
  s->shownName_ = shownName;
  if (device.Binds.empty() || device.Err) {
    s->handle_->Close();
    if (shownName != device.Name) return Error(format("no binding to watch in %s", shownName));
    return Error(format("sniffer.setup error: %v", device));
  }
  CaptureFilter plan = planCaptureFilter(device.Binds, settings.subsampling, settings.vlanLevel, settings.vlanId,
                                         s->handle_->Datalink(), device.Name);
  std::string& filter = plan.text;
  if (!plan.exact) {
    log::Printf("[%s] %d binds at VLAN level %d: capturing their ports only and checking endpoints per segment",
                shownName, device.Binds.size(), settings.vlanLevel);
  }
  s->exactFilter_ = plan.exact;
  s->subsampleMask_ = static_cast<uint16_t>((1u << std::min(settings.subsampling, 8u)) - 1);
  // Without subsampling the filter accepts every TCP segment to or from an
  // IPv4 binding, which lets a capture file pass them without running it.
  std::vector<capture::Ipv4Endpoint> accepted;
  if (settings.subsampling == 0) {
    for (const auto& b : device.Binds) {
      if (!b.IP.isIPv4()) continue;
      capture::Ipv4Endpoint e;
      std::copy_n(b.IP.bytes.begin(), 4, e.addr.begin());
      e.port = b.Port;
      accepted.push_back(e);
    }
  }
  auto installed = s->handle_->Setfilter(filter, accepted);
  static constexpr std::string_view kIpProto = "ip proto \\tcp";
  if (!installed && installed.error().text().find("unknown ip proto") != std::string::npos) {
    const auto at = filter.find(kIpProto);
    if (at != std::string::npos) {
      filter.replace(at, kIpProto.size(), "tcp");
      installed = s->handle_->Setfilter(filter, accepted);
    }
  }
  if (!installed) {
    s->handle_->Close();
    return Error(format("Error: setting filter [%s] on %s failed: %s", filter, shownName, installed.error()));
  }
  log::Printf("[%s] Applying filter [%d]: %s", shownName, *installed, filter);
  s->filter_ = filter;
  s->bindings_ = device.Binds;
  for (const auto& b : device.Binds) s->bindingKeys_.push_back(bindingKey(b));
  std::sort(s->bindingKeys_.begin(), s->bindingKeys_.end());
  return s;
}

void TcpConnectionSniffer::BreakLoop() {
  if (handle_) handle_->BreakLoop();
}

bool TcpConnectionSniffer::isBound(uint64_t key) const {
  return std::binary_search(bindingKeys_.begin(), bindingKeys_.end(), key);
}

uint64_t StreamMemoryDrops() {
  return streamMemoryDrops.load(std::memory_order_relaxed);
}

void SetStreamMemoryClockForTest(std::function<Time()> now) {
  std::lock_guard<std::mutex> lock(registryLock);
  dropClock = now ? std::move(now) : [] { return Time::now(); };
  dropLogged = false;
  dropsLogged = streamMemoryDrops.load();
}

void TcpConnectionSniffer::enforceStreamMemoryLimit() {
  std::shared_ptr<TcpConnection> victim;
  const TcpConnectionSniffer* owner = nullptr;
  int64_t largest = 0;
  std::unique_lock<std::mutex> lock(registryLock);
  // Every sniffer changes its table only under the lock, so the tables can
  // be read here; the byte counts are read as they are now.
  for (const auto& [name, sniffer] : snifferRegistry) {
    for (const auto& [key, conn] : sniffer->connections_) {
      const int64_t bytes = conn->bufferedBytes();
      if (bytes > largest) {
        largest = bytes;
        victim = conn;
        owner = sniffer;
      }
    }
  }
  if (!victim || !victim->requestDrop()) return;
  const uint64_t drops = streamMemoryDrops.fetch_add(1, std::memory_order_relaxed) + 1;
  const Time now = dropClock();
  if (!dropLogged || now - lastDropLog >= kMinute) {
    log::Warnf("buffered payload over stream-memory-limit (%d bytes): dropped the buffers of %d connections, the "
               "last holding %d bytes",
               StreamMemoryLimit(), drops - dropsLogged, largest);
    dropLogged = true;
    lastDropLog = now;
    dropsLogged = drops;
  }
  lock.unlock();
  // The buffers of a connection on this thread are dropped now; others are
  // dropped by their own thread with its next segment or wait.
  if (owner == this && victim->syncStatus() == statusSync) victim->dropIfRequested();
}

bool TcpConnectionSniffer::coarseFilterKeeps(const TcpPacket& p, bool isReq) const {
  // What the exact filter would have let through: a segment to a bound
  // endpoint or from one, and with subsampling (IPv4 only) a client port
  // whose low bits are zero.
  if (!isReq && !isBound(endpointKey(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.IsIPv4, p.Source))) return false;
  return !p.IsIPv4 || ((isReq ? p.Source : p.Dest) & subsampleMask_) == 0;
}

void TcpConnectionSniffer::sendEvent(ConnectionState state) {
  if (state == ConnEncrypted) encrypted_.fetch_add(1, std::memory_order_relaxed);
  if (ConnectionEvent != nullptr) (void)ConnectionEvent->send(state);
}

void TcpConnectionSniffer::asyncConnStarted() {
  activeAsyncConns_.fetch_add(1);
}

void TcpConnectionSniffer::asyncConnEnded() {
  activeAsyncConns_.fetch_sub(1);
}

void TcpConnectionSniffer::forgetConnection(TcpConnection& conn) {
  std::lock_guard<std::mutex> lock(registryLock);
  auto it = connections_.find(conn.key());
  if (it == connections_.end() || it->second.get() != &conn) return;
  if (idleConnByUsage_) idleConnByUsage_->Remove(conn.usageListNode);
  connections_.erase(it);
}

void TcpConnectionSniffer::disposeConnection(uint64_t key, std::unique_lock<std::mutex>& lock) {
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  std::shared_ptr<TcpConnection> conn = std::move(it->second);
  connections_.erase(it);
  lock.unlock();
  conn->close();
  sendEvent(ConnCloseLru);
  lock.lock();
}

void TcpConnectionSniffer::containConnectionPanic(const std::shared_ptr<TcpConnection>& conn) {
  log::Warnln("Recovered from panic:", device_, panicText(std::current_exception()));
  {
    std::lock_guard<std::mutex> lock(registryLock);
    auto it = connections_.find(conn->key());
    if (it != connections_.end() && it->second == conn) {
      if (idleConnByUsage_) idleConnByUsage_->Remove(conn->usageListNode);
      connections_.erase(it);
    }
  }
  conn->abandon();
}

void TcpConnectionSniffer::onPacket(TcpPacket& p) {
  const uint64_t dstKey = endpointKey(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.IsIPv4, p.Dest);
  const bool isReq = sourceDirection_ ? p.IsRequest : isBound(dstKey);
  if (!exactFilter_ && !coarseFilterKeeps(p, isReq)) return;
  p.IsRequest = isReq;
  const uint64_t key = isReq ? endpointKey(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.IsIPv4, p.Source) : dstKey;
  const bool hasPayload = !p.Payload.empty();
  const bool syn = (p.Flags & capture::kTcpSyn) != 0;

  // Only this thread writes the byte counters.
  auto& bytes = isReq ? requestBytes_ : responseBytes_;
  bytes.store(bytes.load(std::memory_order_relaxed) + p.Payload.size() + p.HeaderLen, std::memory_order_relaxed);

  // Connection tasks (async and auto modes) remove their connection from the
  // table themselves, so the table and usage list are then used under the
  // lock, and the connection is held while its packet is handled. Without
  // them this thread is the table's only writer: it reads the table and
  // reorders the usage list freely, and takes the lock only to add or remove
  // entries (the statistics count them from other threads).
  const bool tasks = syncMode != CapSync;
  TcpConnection* conn = nullptr;
  std::shared_ptr<TcpConnection> held;
  bool created = false;
  {
    std::unique_lock<std::mutex> lock(registryLock, std::defer_lock);
    if (tasks) lock.lock();
    auto it = connections_.find(key);
    if (p.Flags & (capture::kTcpFin | capture::kTcpRst)) {
      if (it == connections_.end()) return;
      if (!tasks) lock.lock();
      held = std::move(it->second);
      connections_.erase(it);
      idleConnByUsage_->Remove(held->usageListNode);
      lock.unlock();
      if (!isReq) {
        // The server closed or reset first: what the client sends next on
        // this endpoint, it will never answer.
        held->markServerGone();
        if (p.Flags & capture::kTcpFin) rememberServerClosed(key);
      }
      held->close();
      sendEvent((p.Flags & capture::kTcpFin) ? ConnCloseFin : ConnCloseRst);
      return;
    }
    if (it != connections_.end()) {
      conn = it->second.get();
      if (!hasPayload && !syn) {
        // Keep-alives refresh only connections waiting for an answer, so
        // idle ones age towards eviction.
        if (conn->lastOpWasARequest) idleConnByUsage_->MoveToBack(conn->usageListNode);
        return;
      }
      idleConnByUsage_->MoveToBack(conn->usageListNode);
      if (tasks) held = it->second;
    } else {
      if (!syn && !(isReq && hasPayload)) return;
      if (!handlerFactory_) return;
      if (!tasks) lock.lock();
      if (idleConnByUsage_->full()) {
        const uint64_t victim = idleConnByUsage_->Remove(idleConnByUsage_->firstIdx());
        disposeConnection(victim, lock);
      }
      TcpConnectionHandlerPtr handler = handlerFactory_();
      if (!handler) return;
      held = std::make_shared<TcpConnection>(key, std::move(handler), *this, streamLengthLimit, asyncWaits);
      conn = held.get();
      connections_.emplace(key, held);
      conn->usageListNode = idleConnByUsage_->PushBack(key);
      created = true;
      // A SYN starts the endpoint afresh: what was remembered of it goes.
      if (takeServerClosed(key) && !syn) conn->markServerGoneAtStart();
    }
  }

  if (created) {
    if (syncMode == CapAsync) conn->setAsyncMode();
    const bool bareSyn = isReq && syn && !(p.Flags & capture::kTcpAck) && !hasPayload;
    sendEvent(bareSyn ? ConnOpenSyn : ConnOpenNoSyn);
  }
  if (hasPayload) {
    conn->lastOpWasARequest = isReq;
    // A flag for the status checks: no ordering with anything else needed.
    (isReq ? requestSeen : responseSeen).store(1, std::memory_order_relaxed);
  }

  switch (conn->syncStatus()) {
    case statusSync: {
      PushResult r;
      try {
        r = conn->pushPacket(p);
      } catch (...) {
        containConnectionPanic(held ? held : conn->shared_from_this());
        return;
      }
      if (r.stop) {
        conn->markIgnored();
      } else if (r.pending && syncMode == CapAuto) {
        // Events this thread decoded for the connection may still wait in
        // its batch: they go first, before the connection's task sends more.
        if (AfterBatch) AfterBatch();
        conn->setAsyncMode();
      }
      break;
    }
    case statusAsync:
      (void)conn->enqueue(p);
      break;
    default:
      break;
  }
  if (takeStreamMemoryOver()) enforceStreamMemoryLimit();
}

void TcpConnectionSniffer::runLoop(uint32_t connectionLimit) {
  {
    auto list = std::make_unique<U64List>(connectionLimit);
    std::lock_guard<std::mutex> lock(registryLock);
    idleConnByUsage_ = std::move(list);
    connections_.reserve(connectionLimit);
    snifferRegistry[device_] = this;
    runningSniffers.insert(this);
  }
  // Exceptions must not unwind through the capture library's C frames: the
  // callback stops the loop instead and the exception is raised here.
  std::exception_ptr failure;
  const Status st = handle_->LoopWithCallbackAllocless(
      0,
      [this, &failure](TcpPacket& p) {
        try {
          onPacket(p);
        } catch (...) {
          failure = std::current_exception();
          return true;
        }
        return false;
      },
      AfterBatch);
  if (failure) std::rethrow_exception(failure);
  if (!st) reportCaptureError(st.error().text());
}

void TcpConnectionSniffer::reportCaptureError(const std::string& text) {
  // What was read before the error has been handled; the rest of the source
  // is lost, which is said as tcpdump says it: a warning with the library's
  // message, on standard error as well when the log does not go there.
  captureError_ = text;
  log::Warnf("[%s] pcap_loop: %s", shownName_, text);
  if (!log::WritesToStderr() || !log::detail::enabled(log::WARN)) {
    std::fprintf(stderr, "%s: pcap_loop: %s\n", program_invocation_short_name, text.c_str());
  }
}

void TcpConnectionSniffer::closeAll() {
  std::vector<std::shared_ptr<TcpConnection>> open;
  {
    std::lock_guard<std::mutex> lock(registryLock);
    handlerFactory_ = nullptr;
    open.reserve(connections_.size());
    for (auto& [key, conn] : connections_) open.push_back(conn);
    connections_.clear();
    if (idleConnByUsage_) idleConnByUsage_->Init();
  }
  for (auto& conn : open) conn->close();
  open.clear();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (activeAsyncConns_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int32_t left = activeAsyncConns_.load();
  if (left > 0) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", shownName_, left);
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", shownName_);
  }
  std::lock_guard<std::mutex> lock(registryLock);
  connections_.clear();
  idleConnByUsage_.reset();
}

void TcpConnectionSniffer::Run(uint32_t connectionLimit) {
  try {
    runLoop(connectionLimit);
  } catch (...) {
    log::Warnln("TCP sniffer exiting with panic:", device_, panicText(std::current_exception()));
  }
  try {
    closeAll();
    // What closing the connections gave goes out with the last batch.
    if (AfterBatch) AfterBatch();
  } catch (...) {
    log::Warnln("TCP sniffer exiting with panic:", device_, panicText(std::current_exception()));
  }
  {
    std::lock_guard<std::mutex> lock(registryLock);
    auto it = snifferRegistry.find(device_);
    if (it != snifferRegistry.end() && it->second == this) snifferRegistry.erase(it);
    if (runningSniffers.erase(this) != 0) {
      const auto [req, resp] = byteCounts();
      endedRequestBytes += req;
      endedResponseBytes += resp;
    }
    if (handle_) {
      if (auto st = handle_->GetStats()) finalStats_ = std::move(*st);
      finalStats_.ConnTracked = 0;
      handle_->Close();
    }
  }
  nukeAllSniffers();
}

Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> lock(registryLock);
  auto it = snifferRegistry.find(device_);
  if (it == snifferRegistry.end() || it->second != this) return Error::eof();
  auto st = handle_->GetStats();
  if (st) st->ConnTracked = static_cast<uint32_t>(connections_.size());
  return st;
}

}  // namespace bf::tcp
