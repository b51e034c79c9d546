#pragma once

// The connection sniffer: segments of the bound server endpoints, one connection per client.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/pcap.h"
#include "capture/stat.h"
#include "common/channel.h"
#include "common/result.h"
#include "tcp/connection.h"
#include "tcp/handler.h"
#include "tcp/netdevice.h"
#include "tcp/index_list.h"

namespace bf::tcp {

/// Where a sniffer runs its connections' decoders.
enum CapSyncMode : uint8_t {
  CapSync = 0,   ///< on the capture thread
  CapAsync = 1,  ///< each connection on its own task
  CapAuto = 2,   ///< on the capture thread until a connection has data waiting
};

/// "sync", "async" or "auto".
std::string_view toString(CapSyncMode mode);
/// The mode named by `text`, compared without regard to case.
Result<CapSyncMode> ParseCapSyncMode(std::string_view text);

/// The sniffer's options, with the defaults of the option registry.
struct SnifferSettings {
  int captureBuflen = 8388608;        ///< capture-buflen
  int captureSnaplen = 65552;         ///< capture-snaplen
  int captureTimeout = 0;             ///< capture-timeout (ms)
  bool ipv6 = false;                  ///< support-ipv6 as resolved
  int vlanLevel = 0;                  ///< vlan-level
  int vlanId = 0;                     ///< vlan-id
  unsigned subsampling = 0;           ///< capture-subsampling
  uint32_t maxConn = 8000;            ///< max-conn (passed to Run)
  uint32_t streamLengthLimit = 400;   ///< stream-length-limit; 0 = no limit
  CapSyncMode captureMode = CapSync;  ///< capture-mode
};

/// The connection key of an endpoint: (address value << 16) | port, the
/// address value being the IPv4 address word or `ipv6hash48` of an IPv6
/// address.
uint64_t endpointKey(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, bool ipv4, uint16_t port);
/// A 48-bit digest of a 16-byte IPv6 address.
uint64_t ipv6hash48(const uint8_t o[16]);
/// The key of a bound server endpoint.
uint64_t bindingKey(const TcpAddr& addr);

/// Watches the TCP traffic of one capture source (a device or a capture
/// file) for the bound server endpoints: classifies each segment as request
/// or response, keeps one connection per client endpoint (at most `Run`'s
/// limit, least recently used evicted first), feeds each connection's byte
/// streams to a decoder made by the factory, and reports connection openings
/// and closings on `ConnectionEvent`.
///
/// All sniffers of the process share one registry lock, which guards the
/// changes to their connection tables (and, when connections run as tasks,
/// every use of the tables and usage lists).
class TcpConnectionSniffer final : public ConnectionOwner {
public:
  /// Opens a live capture on `device` and installs the filter for its binds.
  static Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(const Netdevice& device,
                                                                               const SnifferSettings& settings,
                                                                               TcpConnectionHandlerFactory factory);
  /// Reads a capture file, watching the endpoints of `bindings` (normal-form
  /// bind strings joined by ",") as seen on the test device "BFtestDEV".
  static Result<std::unique_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(std::string_view path,
                                                                         std::string_view bindings,
                                                                         const SnifferSettings& settings,
                                                                         TcpConnectionHandlerFactory factory);
  /// Runs over a source of segments other than a capture (the TLS probes):
  /// the source sets each segment's direction (`IsRequest`) and chooses the
  /// connections itself, so no filter is installed. `name` stands for the
  /// device in the registry and in log lines; `bindings` are only reported.
  static std::unique_ptr<TcpConnectionSniffer> NewSourceSniffer(std::string_view name,
                                                                std::unique_ptr<capture::TcpPacketGenerator> source,
                                                                std::vector<TcpAddr> bindings,
                                                                const SnifferSettings& settings,
                                                                TcpConnectionHandlerFactory factory);

  /// Waits for the connection tasks still running.
  ~TcpConnectionSniffer() override;

  /// Runs the capture loop until the file ends or the loop is broken, then
  /// closes every connection and stops every other sniffer of the process.
  /// Panics inside are contained and logged. The sniffer is unusable
  /// afterwards.
  /// @param connectionLimit the most connections tracked at once (>= 1)
  void Run(uint32_t connectionLimit);

  /// Capture statistics with the number of tracked connections; "EOF" once
  /// `Run` has ended.
  Result<capture::Stat> GetPacketStats();

  /// Asks the capture loop to stop.
  void BreakLoop();

  /// Set by the runner after creation.
  CapSyncMode syncMode = CapSync;
  Channel<ConnectionState>* ConnectionEvent = nullptr;
  bool reportIncompletePayload = true;
  uint32_t streamLengthLimit = 400;
  /// Waits of the connection tasks (shortened by tests).
  AsyncWaits asyncWaits;
  /// Runs on the capture thread after each batch of frames the loop reads
  /// (see capture::Pcap::LoopWithCallbackAllocless), and once more after the
  /// connections are closed at the end of Run.
  std::function<void()> AfterBatch;

  const std::string& device() const { return device_; }
  const std::vector<TcpAddr>& bindings() const { return bindings_; }
  /// The installed capture filter.
  const std::string& filter() const { return filter_; }
  /// False when the filter keeps only the binds' ports and the sniffer checks
  /// each segment's endpoints itself.
  bool exactFilter() const { return exactFilter_; }
  int32_t activeAsyncConns() const { return activeAsyncConns_.load(); }
  /// Payload-plus-header bytes of the request and response segments seen.
  std::pair<uint64_t, uint64_t> byteCounts() const {
    return {requestBytes_.load(std::memory_order_relaxed), responseBytes_.load(std::memory_order_relaxed)};
  }

  /// Connections given up as encrypted (their decoder stopped) since start.
  uint64_t encryptedConnections() const { return encrypted_.load(std::memory_order_relaxed); }

  // ConnectionOwner
  void sendEvent(ConnectionState state) override;
  void asyncConnStarted() override;
  void forgetConnection(TcpConnection& conn) override;
  void asyncConnEnded() override;
  void duplicateSegment() override { duplicates_.fetch_add(1, std::memory_order_relaxed); }
  const std::string& deviceName() const override { return device_; }

  /// The capture's statistics as `Run` ended (all zero before).
  const capture::Stat& finalStats() const { return finalStats_; }
  /// Why the capture loop ended early: the library's message (a capture file
  /// cut in the middle of a record, a device gone), or empty. Set by `Run`.
  const std::string& captureError() const { return captureError_; }

  /// Segments dropped because they carried only data already taken.
  uint64_t duplicateSegments() const { return duplicates_.load(std::memory_order_relaxed); }

private:
  TcpConnectionSniffer(std::unique_ptr<capture::TcpPacketGenerator> handle, TcpConnectionHandlerFactory factory,
                       const SnifferSettings& settings);
  static Result<std::unique_ptr<TcpConnectionSniffer>> setup(std::unique_ptr<TcpConnectionSniffer> s,
                                                             const Netdevice& device, const SnifferSettings& settings,
                                                             const std::string& shownName);

  void runLoop(uint32_t connectionLimit);
  void closeAll();
  void onPacket(capture::TcpPacket& p);
  bool isBound(uint64_t key) const;
  bool coarseFilterKeeps(const capture::TcpPacket& p, bool isReq) const;
  void enforceStreamMemoryLimit();
  void disposeConnection(uint64_t key, std::unique_lock<std::mutex>& lock);
  void containConnectionPanic(const std::shared_ptr<TcpConnection>& conn);
  void reportCaptureError(const std::string& text);

  std::unique_ptr<capture::TcpPacketGenerator> handle_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::string device_;
  std::string shownName_;  // in log lines and errors: the device, or the capture file's path
  std::vector<TcpAddr> bindings_;
  std::vector<uint64_t> bindingKeys_;  // sorted
  std::string filter_;
  bool exactFilter_ = true;     // false: the filter keeps more, onPacket checks
  bool sourceDirection_ = false;  // the source sets IsRequest (no capture filter)
  uint16_t subsampleMask_ = 0;  // client ports kept have these bits clear
  std::unordered_map<uint64_t, std::shared_ptr<TcpConnection>> connections_;
  // Client endpoints whose connection the server closed with its FIN, most
  // recent last (a small ring): data the client sends there afterwards
  // starts a connection whose requests the server will never answer.
  static constexpr std::size_t kServerClosedRing = 256;
  std::array<uint64_t, kServerClosedRing> serverClosed_{};
  std::size_t serverClosedNext_ = 0;
  void rememberServerClosed(uint64_t key) {
    serverClosed_[serverClosedNext_] = key;
    serverClosedNext_ = (serverClosedNext_ + 1) % kServerClosedRing;
  }
  bool takeServerClosed(uint64_t key) {
    for (auto& k : serverClosed_) {
      if (k == key && key != 0) {
        k = 0;
        return true;
      }
    }
    return false;
  }
  std::unique_ptr<U64List> idleConnByUsage_;
  std::atomic<int32_t> activeAsyncConns_{0};
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> responseBytes_{0};
  std::atomic<uint64_t> encrypted_{0};
  std::atomic<uint64_t> duplicates_{0};
  capture::Stat finalStats_;
  std::string captureError_;
};

/// Total payload-plus-header bytes of request and response segments seen by
/// all sniffers of the process.
std::pair<uint64_t, uint64_t> GetGlobalStats();

/// How often the largest buffer was dropped because the payload buffered by
/// all connections went over `stream-memory-limit`.
uint64_t StreamMemoryDrops();
/// Replaces the clock of the once-a-minute drop report (tests).
void SetStreamMemoryClockForTest(std::function<Time()> now);

/// Asks every running sniffer's capture loop to stop.
void nukeAllSniffers();

/// Takes (reads and clears) the flag set when a request segment with payload
/// was seen.
bool takeRequestSeen();
/// Takes the flag set when a response segment with payload was seen.
bool takeResponseSeen();
/// Sets the flags as segments with payload in that direction would (tests).
void markSeenForTest(bool request, bool response);

}  // namespace bf::tcp
