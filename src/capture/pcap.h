#pragma once

// The capture handle over libpcap: devices, files, filters, the capture loop and its statistics.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pcap/pcap.h>

#include "capture/pkt.h"
#include "capture/stat.h"
#include "common/result.h"

namespace bf::capture {

/// Receives each decoded frame during a capture loop; returning true stops the loop.
/// The packet (and its payload view) is valid only until the callback returns.
using LoopCallback = std::function<bool(TcpPacket&)>;

/// Interface flag bits of a listed capture device.
inline constexpr std::uint32_t kIfaceUp = 1;
inline constexpr std::uint32_t kIfaceLoopback = 4;

/// An IPv4 (4 bytes) or IPv6 (16 bytes) address, bytes in wire order.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  bool isIPv4() const { return size == 4; }
  /// Dotted IPv4 or standard IPv6 text (IPv4-mapped in dotted form).
  std::string toString() const;
  bool operator==(const IpAddress& o) const { return size == o.size && bytes == o.bytes; }
};

/// The address of a socket-address record from the device listing: IPv4 and
/// IPv6 (AF_INET6) records; any other family gives "Unsupported address type %d".
Result<IpAddress> getNetAddr(const sockaddr* sa);

/// A TCP endpoint on IPv4: address and port as they appear on the wire.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> addr{};
  std::uint16_t port = 0;
};

/// One capture device of the machine.
struct Interface {
  std::string Name;
  std::string Description;
  std::array<std::uint8_t, 6> HardwareAddr{};
  std::vector<IpAddress> Addresses;
  std::uint32_t Flags = 0;  ///< kIfaceUp, kIfaceLoopback
};

/// A capture on one network device or one capture file over libpcap.
///
/// Lifecycle: Create, SetBufferSize/SetSnaplen/SetTimeout, Activate, Setfilter,
/// loop, Close; a file handle is made by OpenOffline and skips configuration.
/// The frame counters are atomic and may be read (Getstats) from any thread
/// while the loop runs.
class Pcap {
public:
  /// Makes an unopened handle for a live device (pcap_create). Device names are
  /// used as the library gives them (no prefix on this platform).
  static Result<std::unique_ptr<Pcap>> Create(std::string_view device);
  /// Opens a capture file.
  static Result<std::unique_ptr<Pcap>> OpenOffline(std::string_view path);

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  /// Negative sizes give "negative buffer size"; a rejected value gives "(errnum=N)".
  Status SetBufferSize(int bytes);
  Status SetSnaplen(int bytes);
  Status SetPromisc(int flag);
  Status SetTimeout(int milliseconds);
  /// Any non-zero library result (warnings included) is a failure "(errnum=N)".
  Status Activate();
  /// The library's result of the last Activate (0 before one).
  int ActivateStatus() const { return activateStatus_; }
  /// Opens FileName (pcap_open_offline) and reads its snap length and link type.
  Status OpenFile();

  /// Compiles (optimised, netmask unknown) and installs a filter; returns its
  /// instruction count. Installed expressions are appended to Filters.
  ///
  /// `accepted` may list endpoints whose TCP segments the expression is known
  /// to accept, from or to them, when they come as plain (untagged) Ethernet
  /// frames of IPv4 that are not later fragments. A capture file then applies
  /// the filter itself: such frames pass on a check of a few bytes, and only
  /// the others run the compiled program. Live captures ignore the list (the
  /// kernel filters them). A program the kernel refuses (too long for it, or
  /// over net.core.optmem_max) is logged as a warning and run here on each
  /// frame, rather than left to the library, which would write its warning
  /// to standard error.
  Result<std::uint32_t> Setfilter(std::string_view expression, std::vector<Ipv4Endpoint> accepted = {});

  /// Runs pcap_loop decoding every frame into the one reused Packet record; no
  /// allocation per frame. Returns the library's result (0 count reached or end
  /// of file, -1 error, -2 broken by BreakLoop). `count` counts the frames the
  /// filter passes (0: no limit).
  ///
  /// With `afterBatch`, frames are read a batch at a time (from a file, a few
  /// dozen; from a device, the frames one wake-up of the library brings: it
  /// returns once it has handed over what it has) and `afterBatch` runs on
  /// this thread after each
  /// batch, so that work held back per frame can be done per batch without
  /// waiting on the next frame.
  int LoopWithCallbackAllocless(int count, LoopCallback callback, const std::function<void()>& afterBatch = {});
  /// Runs pcap_loop decoding every frame into a new record.
  int LoopWithCallback(int count, LoopCallback callback);
  /// Asks a running loop to return after the frame it is handling; safe from any thread.
  void BreakLoop();

  /// One pcap_next_ex step: (frame, 1), or (none, 0) for a timeout or an
  /// undecodable frame, or (none, -1 / -2) for an error / the end of the file.
  std::pair<std::optional<TcpPacket>, int> NextEx2();

  /// Frame counts, per-status decode errors and the library's counts.
  Result<Stat> Getstats();
  /// The open handle's link-layer type, -1 without a handle.
  std::int32_t Datalink();
  /// The library's last error text for the handle.
  Error GetErr();
  /// Closes the library handle (under the handle's lock); idempotent.
  void Close();

  /// Lists capture devices that have at least one IPv4 or IPv6 address.
  static Result<std::vector<Interface>> FindAllDevs();
  /// The listed device named exactly `name`; none (or a listing error) gives "EOF".
  static Result<Interface> FindOneDev(std::string_view name);

  std::string FileName;              ///< capture file path (file mode)
  std::string Device;                ///< device name as given to the library
  std::vector<std::string> Filters;  ///< every installed filter, in order
  TcpPacket Packet;                  ///< the record reused by the allocation-free loop
  std::int32_t Snaplen = 0;
  std::int32_t Promisc = 0;
  std::int32_t Timeout = 0;

  /// Frames handed over by the library since opening.
  std::uint32_t capturedCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  /// Frames cut by the snapshot length (payload bytes missing) but decoded, since opening.
  std::uint32_t cutCount() const { return cutCnt_.load(std::memory_order_relaxed); }
  /// Frames rejected with `status` since opening.
  std::uint32_t decodeErrorCount(PktDecodeStatus status) const {
    const auto i = static_cast<std::size_t>(status);
    return i < kPktDecodeStatusCount ? pktErr_[i].load(std::memory_order_relaxed) : 0;
  }

private:
  Pcap() = default;
  static void allocless(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes);
  static void allocating(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes);
  void deliver(TcpPacket& pkt);
  // False for a frame the filter kept here rejects (capture files only).
  bool passes(const pcap_pkthdr& hdr, const u_char* bytes) const { return !ownFilter_ || passesOwnFilter(hdr, bytes); }
  bool passesOwnFilter(const pcap_pkthdr& hdr, const u_char* bytes) const;
  void dropOwnFilter();
  // Why the kernel would refuse `prog` as a socket filter; empty when it takes it.
  static std::string kernelRefusal(const bpf_program& prog);
  /// Gives the library (and so the kernel) a program that accepts every frame.
  Status acceptAllInLibrary();
  int runLoop(int count, LoopCallback callback, pcap_handler trampoline, const std::function<void()>& afterBatch);
  int dispatchLoop(int count, pcap_handler trampoline, const std::function<void()>& afterBatch);
  void idleBackoff(int frames, std::chrono::steady_clock::duration took);

  pcap_t* handle_ = nullptr;
  // Stdio buffer of an offline handle's file, freed only after the handle.
  std::unique_ptr<char[]> fileBuffer_;
  std::mutex m_;  // serialises closing (and breaking) the library handle
  LoopCallback loopCallback_;
  std::int32_t datalinkType_ = -1;
  int activateStatus_ = 0;
  bool offline_ = false;
  // The filter that is applied here rather than by the library (a capture
  // file's, or a device's that the kernel refuses), with the endpoints it is
  // known to accept.
  bool ownFilter_ = false;
  bpf_program ownProgram_{};
  std::vector<Ipv4Endpoint> accepted_;
  // Empty reads in a row that returned well before the read timeout, and the
  // current wait between reads (0: none).
  int fastEmpty_ = 0;
  std::chrono::milliseconds idleWait_{0};
  std::exception_ptr pendingException_;
  std::atomic<bool> breakAsked_{false};  // BreakLoop was called; seen by the device wait  // thrown by the callback, rethrown after the loop
  // Only the thread reading the handle counts: a load and a store, not a
  // locked add on every packet; other threads only read the count.
  void countPacket() { pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::atomic<std::uint32_t> pktCnt_{0};
  std::atomic<std::uint32_t> cutCnt_{0};
  void countCut(const TcpPacket& p) {
    if (p.Missing != 0) cutCnt_.store(cutCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::array<std::atomic<std::uint32_t>, kPktDecodeStatusCount> pktErr_{};
};

/// Opens a live capture: Create, SetBufferSize, SetSnaplen, SetTimeout (at
/// least 10 ms), Activate, without promiscuous mode. Each failure is logged at
/// WARN ("Create failed: ...", "Activate failed: ...") and returned; a failed
/// Activate is returned in the words of LiveOpenFailureText.
Result<std::unique_ptr<Pcap>> customPcapOpenLive(std::string_view device, int bufferSize, int snaplen, int timeoutMs);

/// Why a device could not be opened, in the words capture tools use, for a
/// result of pcap_activate ("permission denied (need root or CAP_NET_RAW)",
/// "no such device", ...); `detail` is the library's own text, appended
/// for the results that have no plainer words.
std::string LiveOpenFailureText(int activateStatus, std::string_view detail = {});
/// Why a capture file could not be opened: the file system's reason, or
/// "not a capture file" with a hint for a compressed file, from the library's
/// text and the file's first bytes.
std::string FileOpenFailureText(const std::string& path, std::string_view libraryText);

/// What the sniffer holds: a source of TCP packets.
class TcpPacketGenerator {
public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual std::int32_t Datalink() = 0;
  /// The next decodable frame; "EOF" at the end of a file or on a library error.
  virtual Result<TcpPacket> GetPacket() = 0;
  virtual Result<Stat> GetStats() = 0;
  virtual void LoopWithCallback(int count, LoopCallback callback) = 0;
  /// See Pcap::LoopWithCallbackAllocless. An error of the library (a capture
  /// file that ends in the middle of a record, a device gone) ends the loop
  /// and is returned with the library's message, after every frame read
  /// before it was handled.
  virtual Status LoopWithCallbackAllocless(int count, LoopCallback callback,
                                           const std::function<void()>& afterBatch = {}) = 0;
  /// See Pcap::Setfilter.
  virtual Result<std::uint32_t> Setfilter(std::string_view expression, std::vector<Ipv4Endpoint> accepted = {}) = 0;
};

/// TcpPacketGenerator over one Pcap handle.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<Pcap> pcap) : pcap_(std::move(pcap)) {}

  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  std::int32_t Datalink() override { return pcap_->Datalink(); }
  Result<TcpPacket> GetPacket() override;
  Result<Stat> GetStats() override { return pcap_->Getstats(); }
  void LoopWithCallback(int count, LoopCallback callback) override {
    pcap_->LoopWithCallback(count, std::move(callback));
  }
  Status LoopWithCallbackAllocless(int count, LoopCallback callback,
                                   const std::function<void()>& afterBatch = {}) override {
    if (pcap_->LoopWithCallbackAllocless(count, std::move(callback), afterBatch) == PCAP_ERROR) return pcap_->GetErr();
    return {};
  }
  Result<std::uint32_t> Setfilter(std::string_view expression, std::vector<Ipv4Endpoint> accepted = {}) override {
    return pcap_->Setfilter(expression, std::move(accepted));
  }

  Pcap& pcap() { return *pcap_; }

private:
  std::unique_ptr<Pcap> pcap_;
};

}  // namespace bf::capture
