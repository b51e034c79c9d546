#include "probe/tls_probe_source.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/format.h"
#include "log/log.h"
#include "probe/call_sites.h"

namespace bf::probe {

namespace {

constexpr int kCapSysAdmin = 21;
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;
constexpr const char* kBtfPath = "/sys/kernel/btf/vmlinux";
// Records come without a wake-up unless many wait: they are collected this often.
constexpr int kPollMs = 2;
// With only secrets to wait for (each comes with a wake-up): how long a read
// of the ring waits.
constexpr int kSecretsPollMs = 100;

std::uint64_t effectiveCaps() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

std::string errnoText(int err) { return std::strerror(err < 0 ? -err : err); }

std::int64_t clockNs(clockid_t id) {
  timespec t{};
  ::clock_gettime(id, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::optional<ProcessConnection> lookupConnection(pid_t tgid, const std::vector<tcp::TcpAddr>& bindings) {
  const auto sockets = ProcessSockets(tgid);
  for (const auto& s : sockets) {
    if (s.state == 1 && MatchesBindings(s.local, bindings)) {
      log::Debugf("tls-probe: process %d serves %s from %s", tgid, s.remote.toTcpAddr().toString(),
                  s.local.toTcpAddr().toString());
      return ProcessConnection{s.remote, s.local};
    }
  }
  log::Debugf("tls-probe: process %d has no connection on the bindings (%d TCP sockets)", tgid, sockets.size());
  return std::nullopt;
}

}  // namespace

std::string MissingProbeSupport() {
  const std::uint64_t caps = effectiveCaps();
  std::vector<std::string> missing;
  for (const auto& [bit, name] : {std::pair{kCapBpf, "CAP_BPF"}, std::pair{kCapPerfmon, "CAP_PERFMON"},
                                  std::pair{kCapSysAdmin, "CAP_SYS_ADMIN"}}) {
    if (!(caps & (std::uint64_t{1} << bit))) missing.push_back(name);
  }
  std::string why;
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    why = "the process lacks " + names + " (uprobes need CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN)";
  }
  if (::access(kBtfPath, R_OK) != 0) {
    if (!why.empty()) why += "; ";
    why += bf::format("the kernel has no BTF type information (%s)", kBtfPath);
  }
  return why;
}

TlsProbeSource::TlsProbeSource(const TlsProbeSettings& settings)
    : settings_(settings), maker_([this](pid_t tgid) { return lookupConnection(tgid, bindings_); }) {}

TlsProbeSource::~TlsProbeSource() { Close(); }

void TlsProbeSource::Close() { kernel_.reset(); }

Result<std::unique_ptr<TlsProbeSource>> TlsProbeSource::Open(const TlsProbeSettings& settings) {
  auto binds = ParseBindAddrs(settings.bindings);
  if (!binds || binds->empty()) return Error("tls-probe: no binding to watch");
  if (const std::string missing = MissingProbeSupport(); !missing.empty()) {
    return Error("tls-probe: TLS connections are not read: " + missing);
  }
  std::unique_ptr<TlsProbeSource> src(new TlsProbeSource(settings));
  src->bindings_ = std::move(*binds);
  if (auto st = src->load(); !st) return Error("tls-probe: TLS connections are not read: " + st.error().text());
  return src;
}

Status TlsProbeSource::load() {
  auto k = KernelProbes::Load(settings_.ringBytes, settings_.copyLimit, settings_.secretSlots,
                              [this](const void* data, std::size_t size) { onRecord(data, size); });
  if (!k) return k.error();
  kernel_ = std::move(*k);
  refreshClockOffset();
  if (!settings_.library.empty()) {
    if (auto st = attachLibrary(settings_.library); !st) return st.error();
  }
  rescan([](capture::TcpPacket&) {});
  return {};
}

Result<ProbeMode> TlsProbeSource::attachLibrary(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error(bf::format("library %s: %s", path, errnoText(errno)));
  const std::string key = bf::format("%d:%d", static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino));
  if (auto it = libraryKeys_.find(key); it != libraryKeys_.end()) return it->second;
  if (settings_.secrets) {
    auto site = FindSecretLogSite(path);
    if (site) {
      if (auto done = kernel_->attachSecretLog(path, *site); !done) return done.error();
      libraryKeys_.emplace(key, ProbeMode::Secrets);
      libraries_.push_back(path);
      log::Printf("tls-probe: reading the session secrets of %s; TLS connections are decrypted from the wire", path);
      return ProbeMode::Secrets;
    }
    log::Warnf("tls-probe: the session secrets of %s cannot be read (%s): reading its SSL calls instead", path,
               site.error().text());
  }
  if (auto done = kernel_->attachLibrary(path); !done) return done.error();
  libraryKeys_.emplace(key, ProbeMode::Calls);
  libraries_.push_back(path);
  anyCalls_ = true;
  log::Printf("tls-probe: reading SSL_read, SSL_read_ex, SSL_write and SSL_write_ex of %s", path);
  return ProbeMode::Calls;
}

void TlsProbeSource::refreshClockOffset() {
  // The monotonic reading between two real-time readings.
  const std::int64_t r1 = clockNs(CLOCK_REALTIME);
  const std::int64_t m = clockNs(CLOCK_MONOTONIC);
  const std::int64_t r2 = clockNs(CLOCK_REALTIME);
  realtimeOffsetNs_ = r1 + (r2 - r1) / 2 - m;
}

void TlsProbeSource::rescan(const std::function<void(capture::TcpPacket&)>& emit) {
  refreshClockOffset();
  const auto found = FindPostmasters(bindings_);
  if (found.empty() && !noServerLogged_) {
    std::string binds;
    for (const auto& b : bindings_) binds += (binds.empty() ? "" : ",") + b.toString();
    log::Printf("tls-probe: no PostgreSQL server listens on %s yet", binds);
    noServerLogged_ = true;
  }
  for (const auto& pm : found) {
    if (postmasters_.count(pm.pid)) continue;
    // The library first: how it is read is how its processes are watched.
    ProbeMode mode = settings_.secrets ? ProbeMode::Secrets : ProbeMode::Calls;
    if (settings_.library.empty()) {
      const std::string lib = MappedLibssl(pm.pid);
      if (lib.empty()) {
        log::Printf("tls-probe: the PostgreSQL server %d loads no libssl: its connections cannot be TLS", pm.pid);
      } else if (auto how = attachLibrary(lib); !how) {
        log::Warnf("tls-probe: %s", how.error().text());
        continue;
      } else {
        mode = *how;
      }
    } else if (auto how = attachLibrary(settings_.library)) {
      mode = *how;
    }
    const bool secrets = mode == ProbeMode::Secrets;
    // The postmaster first, so that a child forked from now on is added by
    // the fork probe, then the children already there.
    kernel_->watch(pm.pid, secrets);
    for (const pid_t c : pm.children) {
      if (!secrets) maker_.preexisting(c);
      kernel_->watch(c, secrets);
    }
    // A child forked between the listing and the watch of its parent has no
    // fork record: it is found again now. One forked since has a fork record,
    // which outweighs this.
    for (const pid_t c : ChildrenOf(pm.pid)) {
      if (!secrets) maker_.preexisting(c);
      kernel_->watch(c, secrets);
    }
    postmasters_.insert(pm.pid);
    noServerLogged_ = false;
    log::Printf("tls-probe: watching PostgreSQL server %d and its %d processes", pm.pid, pm.children.size());
  }
  for (auto it = postmasters_.begin(); it != postmasters_.end();) {
    if (::kill(*it, 0) != 0 && errno == ESRCH) {
      it = postmasters_.erase(it);
    } else {
      ++it;
    }
  }
  // Processes whose exit record the ring lost.
  const Time now = Time::now();
  for (const pid_t t : maker_.tracked()) {
    if (::kill(t, 0) != 0 && errno == ESRCH) maker_.gone(t, now, emit);
  }
}

void TlsProbeSource::onRecord(const void* data, std::size_t size) {
  if (size < sizeof(bf_probe_record) || callbackStop_ || !emit_) return;
  bf_probe_record rec;
  std::memcpy(&rec, data, sizeof(rec));
  if (rec.kind == BF_PROBE_SECRET) {
    takeSecrets();
    return;
  }
  const std::size_t carried = std::size_t{rec.copied} + std::size_t{rec.pieces} * sizeof(bf_probe_piece);
  const auto* bytes = static_cast<const std::uint8_t*>(data) + sizeof(rec);
  maker_.take(rec, {bytes, std::min(carried, size - sizeof(rec))}, realtimeOffsetNs_, *emit_);
}

Status TlsProbeSource::LoopWithCallbackAllocless(int, capture::LoopCallback callback,
                                                 const std::function<void()>& afterBatch) {
  callbackStop_ = false;
  const std::function<void(capture::TcpPacket&)> emit = [this, &callback](capture::TcpPacket& p) {
    if (callbackStop_) return;
    if (callback(p)) callbackStop_ = true;
  };
  emit_ = &emit;
  Time nextScan = Time::now() + settings_.rescanEvery;
  while (!breakAsked_.load() && !callbackStop_) {
    if (auto n = kernel_->poll(anyCalls_ ? kPollMs : kSecretsPollMs); !n) {
      emit_ = nullptr;
      return n.error();
    }
    // Secrets whose wake-up the full ring lost.
    if (settings_.secrets) takeSecrets();
    if (afterBatch) afterBatch();
    if (Time::now() >= nextScan) {
      rescan(emit);
      if (afterBatch) afterBatch();
      nextScan = Time::now() + settings_.rescanEvery;
    }
    reportLosses();
  }
  emit_ = nullptr;
  return {};
}

void TlsProbeSource::reportLosses() {
  const auto& c = maker_.counts();
  // The kernel counts a loss at once; the connection it hit learns of it
  // with its next record, which the line waits for.
  const std::uint64_t lostTotal = std::max<std::uint64_t>(c.lostRecords, kernel_ ? kernel_->lostRecords() : 0);
  {
    std::lock_guard lock(countsMu_);
    published_.records = c.records;
    published_.lostRecords = lostTotal;
    published_.connections = c.connections;
    published_.resynchronised = c.resynchronised;
    published_.gaps = c.gaps;
    published_.unmapped = c.unmapped;
    published_.secrets = secretsTaken_;
    published_.lostSecrets = kernel_ ? kernel_->lostSecrets() : 0;
  }
  if (settings_.secrets) reportLostSecrets();
  const auto [client, most] = maker_.mostLost();
  if (auto line = lossLine_.due(c.lostRecords, lostTotal, most, client, settings_.now())) log::Warnf("%s", *line);
}

void TlsProbeSource::takeSecrets() {
  if (settings_.secretsEvery > Duration()) {
    const Time now = settings_.now();
    if (now - secretsTakenAt_ < settings_.secretsEvery) return;
    secretsTakenAt_ = now;
  }
  kernel_->takeSecrets([this](const bf_probe_secret& s) {
    tls::ClientRandom random;
    std::memcpy(random.data(), s.client_random, random.size());
    settings_.secrets->add(s.label, random, {s.secret, s.secret_len});
    ++secretsTaken_;
  });
}

void TlsProbeSource::reportLostSecrets() {
  const std::uint64_t lost = kernel_->lostSecrets();
  const Time now = settings_.now();
  if (lost == secretsLostLogged_ || (secretsLostLogged_ != 0 && now - secretsLostAt_ < kMinute)) return;
  log::Warnf("tls-probe: %d session secrets lost (%d in all; every slot was full): their connections stay encrypted",
             lost - secretsLostLogged_, lost);
  secretsLostLogged_ = lost;
  secretsLostAt_ = now;
}

const char* ProbeModeName(ProbeMode mode) { return mode == ProbeMode::Secrets ? "secrets" : "calls"; }

std::optional<std::string> LossLine::due(std::uint64_t lost, std::uint64_t total, std::uint64_t most,
                                         const std::string& client, Time now) {
  if (lost == logged_) return std::nullopt;
  if (any_ && now - last_ < kMinute) return std::nullopt;
  std::string line = bf::format(
      "tls-probe: the ring buffer was full: %d records lost (%d in all; the most on one connection: %d, "
      "client %s); the lost bytes are skipped, or the connection is read again from the server's next "
      "ReadyForQuery",
      lost - logged_, total, most, client.empty() ? "-" : client);
  logged_ = lost;
  last_ = now;
  any_ = true;
  return line;
}

TlsProbeCounts TlsProbeSource::counts() const {
  std::lock_guard lock(countsMu_);
  return published_;
}

std::vector<std::string> TlsProbeSource::libraries() const { return libraries_; }

Result<capture::Stat> TlsProbeSource::GetStats() {
  const TlsProbeCounts c = counts();
  capture::Stat st;
  st.Captured = static_cast<std::uint32_t>(c.records);
  st.Received = static_cast<std::uint32_t>(c.records + c.lostRecords);
  st.Dropped = static_cast<std::uint32_t>(c.lostRecords);
  return st;
}

}  // namespace bf::probe
