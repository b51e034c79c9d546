#pragma once

// The TLS probes as a source of TCP segments: eBPF uprobes on the server's libssl, the watched
// server processes, and the ring buffer read into the segments of each backend's connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/pcap.h"
#include "common/result.h"
#include "common/time.h"
#include "probe/kernel_probes.h"
#include "probe/segment_maker.h"
#include "tcp/address.h"
#include "tls/keylog.h"

namespace bf::probe {

struct TlsProbeSettings {
  /// Normal-form bind strings: servers listening on one of them are watched.
  std::vector<std::string> bindings;
  /// The libssl to probe; empty: the one each watched postmaster maps.
  std::string library;
  /// Where the session secrets go: with a store, each library is probed
  /// where it derives its secrets (a few hits per handshake, none per
  /// statement) and the wire's TLS records are decrypted with them; a
  /// library whose secret function is not recognised, and every library
  /// without a store, has its SSL calls read instead.
  std::shared_ptr<tls::KeyLog> secrets;
  /// Size of the ring buffer (a power of two, at least a page).
  std::uint32_t ringBytes = 8u << 20;
  /// The most plaintext bytes copied per call.
  std::uint32_t copyLimit = BF_PROBE_COPY_MAX;
  /// Session secrets that can wait for the agent at once.
  std::uint32_t secretSlots = BF_PROBE_SECRET_SLOTS;
  /// The least time between two takes of the waiting secrets (0: as each is
  /// announced). Tests make it long, so that secrets are lost.
  Duration secretsEvery;
  /// How often new postmasters and vanished processes are looked for.
  Duration rescanEvery = 2 * kSecond;
  /// The clock of the once-a-minute loss line.
  std::function<Time()> now = [] { return Time::now(); };
};

/// Cumulative counts of the probes, readable from any thread.
struct TlsProbeCounts {
  std::uint64_t records = 0;         ///< data records read from the ring
  std::uint64_t lostRecords = 0;     ///< records the full ring lost
  std::uint64_t connections = 0;     ///< backend connections read
  std::uint64_t resynchronised = 0;  ///< connections restarted after a loss
  std::uint64_t gaps = 0;            ///< runs of bytes left out (lost, or not copied) read past as gaps
  std::uint64_t unmapped = 0;        ///< processes with TLS traffic and no watched connection
  std::uint64_t secrets = 0;         ///< session secrets handed to the key store
  std::uint64_t lostSecrets = 0;     ///< session secrets lost because every slot was full
};

/// How the probes read a library.
enum class ProbeMode {
  Secrets,  ///< its session secrets, for the wire's records
  Calls,    ///< the plaintext of its SSL calls
};

/// What the probes need that this process may lack, as one line; empty when
/// nothing is missing. Checks the effective capabilities and the kernel's BTF.
std::string MissingProbeSupport();

/// The warning about records the ring lost, at most once a minute.
class LossLine {
public:
  /// The line to log now, if one is due: `lost` records lost so far as the
  /// connections learnt of them (the line gives those since the last line),
  /// `total` the kernel's count, `most` and `client` the connection that lost
  /// the most. None when nothing new was lost, or within a minute of the last.
  std::optional<std::string> due(std::uint64_t lost, std::uint64_t total, std::uint64_t most,
                                 const std::string& client, Time now);

private:
  std::uint64_t logged_ = 0;
  Time last_;
  bool any_ = false;
};

/// The probes on one host. `Open` loads the eBPF programs and finds the
/// servers; the sniffer then runs `LoopWithCallbackAllocless`, which reads
/// the ring until `BreakLoop`.
class TlsProbeSource final : public capture::TcpPacketGenerator {
public:
  /// Fails with one line saying what is missing (rights, kernel support) or
  /// what failed (loading the programs).
  static Result<std::unique_ptr<TlsProbeSource>> Open(const TlsProbeSettings& settings);
  ~TlsProbeSource() override;

  void BreakLoop() override { breakAsked_.store(true); }
  void Close() override;
  std::int32_t Datalink() override { return 0; }
  Result<capture::TcpPacket> GetPacket() override { return Error("EOF"); }
  Result<capture::Stat> GetStats() override;
  void LoopWithCallback(int count, capture::LoopCallback callback) override {
    (void)LoopWithCallbackAllocless(count, std::move(callback));
  }
  Status LoopWithCallbackAllocless(int count, capture::LoopCallback callback,
                                   const std::function<void()>& afterBatch = {}) override;
  Result<std::uint32_t> Setfilter(std::string_view, std::vector<capture::Ipv4Endpoint> = {}) override { return 0u; }

  TlsProbeCounts counts() const;
  /// The libraries probed so far.
  std::vector<std::string> libraries() const;
  const std::vector<tcp::TcpAddr>& bindings() const { return bindings_; }

private:
  explicit TlsProbeSource(const TlsProbeSettings& settings);
  Status load();
  /// Finds postmasters on the bindings, watches them and their children and
  /// probes their libssl; closes connections of processes that are gone.
  void rescan(const std::function<void(capture::TcpPacket&)>& emit);
  /// Probes the library at `path` (once per file) and says how it is read.
  Result<ProbeMode> attachLibrary(const std::string& path);
  void refreshClockOffset();
  void reportLosses();
  void onRecord(const void* data, std::size_t size);
  void takeSecrets();
  void reportLostSecrets();

  TlsProbeSettings settings_;
  std::vector<tcp::TcpAddr> bindings_;
  std::unique_ptr<KernelProbes> kernel_;
  std::map<std::string, ProbeMode> libraryKeys_;  // device:inode of each probed library
  std::vector<std::string> libraries_;
  bool anyCalls_ = false;  // some library's calls are read
  std::set<pid_t> postmasters_;
  SegmentMaker maker_;
  std::int64_t realtimeOffsetNs_ = 0;
  std::atomic<bool> breakAsked_{false};
  const std::function<void(capture::TcpPacket&)>* emit_ = nullptr;
  bool callbackStop_ = false;
  mutable std::mutex countsMu_;
  TlsProbeCounts published_;
  LossLine lossLine_;
  std::uint64_t secretsTaken_ = 0;
  Time secretsTakenAt_;
  std::uint64_t secretsLostLogged_ = 0;
  Time secretsLostAt_;
  bool noServerLogged_ = false;
};

}  // namespace bf::probe
