#include "capture/pcap.h"

#include <stdio_ext.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <limits>
#include <exception>

#include "common/format.h"
#include "log/log.h"

namespace bf::capture {

namespace {

// The library's error buffers, zero-filled for every call that takes one.
using ErrBuf = std::array<char, PCAP_ERRBUF_SIZE>;

constexpr int kMinTimeoutMs = 10;
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = AF_INET6;  // 10 on Linux

constexpr std::array<std::uint8_t, 6> kLoopbackHardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
constexpr std::array<std::uint8_t, 6> kOtherHardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Serialises device listings: only one talks to the library at a time.
std::mutex& deviceListingLock() {
  static std::mutex m;
  return m;
}

Error libraryRejected(int code) {
  return Error(bf::format("%s(errnum=%d)", "", code));
}

Error closedHandle() {
  return Error("capture handle is not open");
}

}  // namespace

// IPv4 bytes sit at offset 4 of the record, IPv6 bytes at offset 8.
Result<IpAddress> getNetAddr(const sockaddr* sa) {
  IpAddress ip;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(sa);
  const int family = sa->sa_family;
  if (family == kFamilyInet) {
    ip.size = 4;
    std::memcpy(ip.bytes.data(), raw + 4, 4);
    return ip;
  }
  if (family == kFamilyInet6) {
    ip.size = 16;
    std::memcpy(ip.bytes.data(), raw + 8, 16);
    return ip;
  }
  return Error(bf::format("Unsupported address type %d", family));
}

std::string IpAddress::toString() const {
  return ipToString(std::span<const std::uint8_t>(bytes.data(), size));
}

Result<std::unique_ptr<Pcap>> Pcap::Create(std::string_view device) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->Device = std::string(device);
  ErrBuf errbuf{};
  p->handle_ = pcap_create(p->Device.c_str(), errbuf.data());
  if (p->handle_ == nullptr) return Error(std::string(errbuf.data()));
  return p;
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(std::string_view path) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->FileName = std::string(path);
  p->datalinkType_ = -1;
  if (auto st = p->OpenFile(); !st) return st.error();
  return p;
}

Pcap::~Pcap() {
  Close();
  dropOwnFilter();
}

Status Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return Error("negative buffer size");
  if (handle_ == nullptr) return closedHandle();
  const int r = pcap_set_buffer_size(handle_, bytes);
  if (r < 0) return libraryRejected(r);
  return {};
}

Status Pcap::SetSnaplen(int bytes) {
  if (handle_ == nullptr) return closedHandle();
  const int r = pcap_set_snaplen(handle_, bytes);
  if (r != 0) return libraryRejected(r);
  Snaplen = bytes;
  return {};
}

Status Pcap::SetPromisc(int flag) {
  if (handle_ == nullptr) return closedHandle();
  const int r = pcap_set_promisc(handle_, flag);
  if (r != 0) return libraryRejected(r);
  Promisc = flag;
  return {};
}

Status Pcap::SetTimeout(int milliseconds) {
  if (handle_ == nullptr) return closedHandle();
  const int r = pcap_set_timeout(handle_, milliseconds);
  if (r != 0) return libraryRejected(r);
  Timeout = milliseconds;
  return {};
}

Status Pcap::Activate() {
  if (handle_ == nullptr) return closedHandle();
  const int r = pcap_activate(handle_);
  activateStatus_ = r;
  if (r != 0) return libraryRejected(r);
  datalinkType_ = pcap_datalink(handle_);
  if (datalinkType_ < 0) return Error(bf::format("invalid DLT %d", datalinkType_));
  return {};
}

Status Pcap::OpenFile() {
  ErrBuf errbuf{};
  // The library reads a file through stdio, whose default 4 KB buffer costs a
  // system call per 4 KB: a larger buffer of our own makes reading a big
  // capture several times cheaper. 128 KB makes system calls rare and still
  // stays in the core's own cache between the kernel's copy into it and the
  // library's copies out of it (a 1 MB buffer was 3% slower overall).
  // Standard input ("-") and files that cannot be opened here go through the
  // library's own open, with its error texts.
  constexpr std::size_t kFileBuffer = 1 << 17;
  std::unique_ptr<char[]> buffer;
  pcap_t* h = nullptr;
  if (FileName != "-") {
    if (FILE* f = std::fopen(FileName.c_str(), "rb")) {
      buffer.reset(new char[kFileBuffer]);
      std::setvbuf(f, buffer.get(), _IOFBF, kFileBuffer);
      // Only the library reads the stream, from one thread at a time (the
      // handle's): stdio's own lock, taken twice per packet, is not needed.
      __fsetlocking(f, FSETLOCKING_BYCALLER);
      h = pcap_fopen_offline(f, errbuf.data());  // owns f once it succeeds
      if (h == nullptr) {
        std::fclose(f);
        return Error(std::string(errbuf.data()));
      }
    }
  }
  if (h == nullptr) {
    buffer.reset();
    h = pcap_open_offline(FileName.c_str(), errbuf.data());
  }
  if (h == nullptr) return Error(std::string(errbuf.data()));
  Snaplen = pcap_snapshot(h);
  const int dlt = pcap_datalink(h);
  if (dlt < 0) {
    pcap_close(h);
    return Error(bf::format("invalid DLT %d", dlt));
  }
  std::lock_guard lock(m_);
  if (handle_ != nullptr) pcap_close(handle_);
  handle_ = h;
  fileBuffer_ = std::move(buffer);
  offline_ = true;
  datalinkType_ = dlt;
  return {};
}

Result<std::uint32_t> Pcap::Setfilter(std::string_view expression, std::vector<Ipv4Endpoint> accepted) {
  if (handle_ == nullptr) return closedHandle();
  const std::string expr(expression);
  bpf_program prog{};
  if (pcap_compile(handle_, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  const std::uint32_t instructions = prog.bf_len;
  if (offline_ && !accepted.empty()) {
    // The library would run the program on every frame of the file, at a few
    // hundred instructions each; most frames of a server's traffic pass on
    // the endpoint check instead. A filter the library already holds is
    // replaced by one that accepts everything.
    if (!Filters.empty() && !ownFilter_) {
      if (auto st = acceptAllInLibrary(); !st) {
        pcap_freecode(&prog);
        return st.error();
      }
    }
    dropOwnFilter();
    ownProgram_ = prog;
    accepted_ = std::move(accepted);
    ownFilter_ = true;
    Filters.push_back(expr);
    return instructions;
  }
  if (!offline_) {
    if (const std::string refused = kernelRefusal(prog); !refused.empty()) {
      // The library would print its own warning to standard error and filter
      // here anyway; the kernel gets a program that accepts everything and
      // this handle runs the real one on each frame instead.
      bf::log::Warnf("capture filter on %s (%d instructions) is refused by the kernel (%s): filtering in the agent",
                     Device, instructions, refused);
      if (auto st = acceptAllInLibrary(); !st) {
        pcap_freecode(&prog);
        return st.error();
      }
      dropOwnFilter();
      ownProgram_ = prog;
      ownFilter_ = true;
      Filters.push_back(expr);
      return instructions;
    }
  }
  if (pcap_setfilter(handle_, &prog) == -1) {
    Error err = GetErr();
    pcap_freecode(&prog);
    return err;
  }
  pcap_freecode(&prog);
  dropOwnFilter();
  Filters.push_back(expr);
  return instructions;
}

Status Pcap::acceptAllInLibrary() {
  bpf_program all{};
  if (pcap_compile(handle_, &all, "", 1, PCAP_NETMASK_UNKNOWN) == -1 || pcap_setfilter(handle_, &all) == -1) {
    Error err = GetErr();
    pcap_freecode(&all);
    return err;
  }
  pcap_freecode(&all);
  return Status();
}

std::string Pcap::kernelRefusal(const bpf_program& prog) {
  // The kernel's checks on a socket filter (length, optmem_max, validity) are
  // the same for every socket type, so a throw-away datagram socket shows
  // whether the capture socket would take the program.
  if (prog.bf_len > std::numeric_limits<unsigned short>::max()) return "too many instructions";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sock_fprog code{};
  code.len = static_cast<unsigned short>(prog.bf_len);
  code.filter = reinterpret_cast<sock_filter*>(prog.bf_insns);
  std::string refused;
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &code, sizeof code) != 0 && errno != ENOPROTOOPT &&
      errno != EOPNOTSUPP) {
    refused = std::strerror(errno);
  }
  ::close(fd);
  return refused;
}

void Pcap::dropOwnFilter() {
  if (!ownFilter_) return;
  pcap_freecode(&ownProgram_);
  ownProgram_ = bpf_program{};
  accepted_.clear();
  ownFilter_ = false;
}

bool Pcap::passesOwnFilter(const pcap_pkthdr& hdr, const u_char* p) const {
  // The endpoint check reads the bytes the compiled program reads for "ip
  // proto \tcp and dst host H and dst port P" on Ethernet, at the same
  // offsets, so whatever it accepts the program accepts too.
  constexpr std::uint32_t kEth = 14;
  if (datalinkType_ == kDltEthernet && hdr.caplen >= kEth + 20 && p[12] == 0x08 && p[13] == 0x00) {
    const u_char* ip = p + kEth;
    const std::uint32_t l4 = kEth + 4u * (ip[0] & 0x0f);
    if (ip[9] == 6 && (ip[6] & 0x1f) == 0 && ip[7] == 0 && hdr.caplen >= l4 + 4) {
      const std::uint16_t sport = static_cast<std::uint16_t>(p[l4] << 8 | p[l4 + 1]);
      const std::uint16_t dport = static_cast<std::uint16_t>(p[l4 + 2] << 8 | p[l4 + 3]);
      for (const Ipv4Endpoint& e : accepted_) {
        if ((e.port == dport && std::memcmp(ip + 16, e.addr.data(), 4) == 0) ||
            (e.port == sport && std::memcmp(ip + 12, e.addr.data(), 4) == 0))
          return true;
      }
    }
  }
  return pcap_offline_filter(&ownProgram_, &hdr, p) != 0;
}

void Pcap::allocless(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (!self->passes(*hdr, bytes)) return;
  self->countPacket();
  const PktDecodeStatus st = NewPacketAllocless(*hdr, bytes, self->datalinkType_, self->Packet);
  if (st != PktDecodeStatus::Ok) {
    self->pktErr_[std::min<std::size_t>(static_cast<std::size_t>(st), kPktDecodeStatusCount - 1)].fetch_add(
        1, std::memory_order_relaxed);
    return;
  }
  self->countCut(self->Packet);
  self->deliver(self->Packet);
}

void Pcap::allocating(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (!self->passes(*hdr, bytes)) return;
  self->countPacket();
  std::optional<TcpPacket> pkt = NewPacket2(*hdr, bytes, self->datalinkType_);
  if (!pkt) {
    self->pktErr_[static_cast<std::size_t>(PktDecodeStatus::Unknown)].fetch_add(1, std::memory_order_relaxed);
    return;
  }
  self->countCut(*pkt);
  self->deliver(*pkt);
}

void Pcap::deliver(TcpPacket& pkt) {
  if (pendingException_) return;
  // Exceptions must not unwind through the library's C frames: keep the first
  // one, stop the loop and rethrow it once pcap_loop has returned.
  try {
    if (loopCallback_(pkt)) BreakLoop();
  } catch (...) {
    pendingException_ = std::current_exception();
    BreakLoop();
  }
}

int Pcap::runLoop(int count, LoopCallback callback, pcap_handler trampoline, const std::function<void()>& afterBatch) {
  if (handle_ == nullptr) return PCAP_ERROR;
  loopCallback_ = std::move(callback);
  pendingException_ = nullptr;
  struct Reset {
    Pcap* self;
    ~Reset() { self->loopCallback_ = nullptr; }
  } reset{this};
  // The library's own count would also count the frames a filter applied
  // here rejects. A device is always read a wake-up at a time: the library's
  // own loop goes on reading a device whose link is down, which returns at
  // once with nothing, without ever coming back to back off.
  const bool batched = afterBatch || !offline_ || (ownFilter_ && count > 0);
  const int r = batched ? dispatchLoop(count, trampoline, afterBatch)
                        : pcap_loop(handle_, count, trampoline, reinterpret_cast<u_char*>(this));
  if (r == PCAP_ERROR && !offline_) {
    // The device went away or failed: say why before the sniffers stop.
    bf::log::Warnf("capture on %s ended: %s", Device, std::string(pcap_geterr(handle_)));
  }
  if (pendingException_) {
    std::exception_ptr e = std::exchange(pendingException_, nullptr);
    std::rethrow_exception(e);
  }
  return r;
}

int Pcap::dispatchLoop(int count, pcap_handler trampoline, const std::function<void()>& afterBatch) {
  // A file is read a few dozen frames at a time; a device hands over the
  // frames one wake-up brings, and the library returns once it has.
  constexpr int kFileBatch = 64;
  const std::uint32_t start = capturedCount();
  // A device is waited on here, and read without blocking: with its link
  // down, the library's own wait polls every millisecond (to notice the
  // device going away) without ever returning.
  int fd = -1;
  if (!offline_) {
    std::array<char, PCAP_ERRBUF_SIZE> err{};
    if (pcap_setnonblock(handle_, 1, err.data()) == 0) fd = pcap_get_selectable_fd(handle_);
  }
  struct Blocking {
    pcap_t* h;
    bool on;
    ~Blocking() {
      std::array<char, PCAP_ERRBUF_SIZE> err{};
      if (on) (void)pcap_setnonblock(h, 0, err.data());
    }
  } blocking{handle_, fd >= 0};
  // Frames wake the wait at once; without them it grows, up to a quarter
  // second, which is how long a BreakLoop may then take to be seen.
  const int shortestWait = std::max(Timeout, kMinTimeoutMs);
  int waitMs = shortestWait;
  for (;;) {
    int want = offline_ ? kFileBatch : -1;
    if (count > 0) {
      const auto done = static_cast<std::int64_t>(capturedCount() - start);
      if (done >= count) return 0;
      const int left = static_cast<int>(count - done);
      want = offline_ ? std::min(left, kFileBatch) : left;
    }
    const auto before = std::chrono::steady_clock::now();
    if (fd >= 0) {
      pollfd wait{fd, POLLIN, 0};
      (void)::poll(&wait, 1, waitMs);
      // The library sees a break only between frames of a read that has
      // some; with none it would never return for it.
      if (breakAsked_.exchange(false, std::memory_order_relaxed)) return PCAP_ERROR_BREAK;
    }
    const int n = pcap_dispatch(handle_, want, trampoline, reinterpret_cast<u_char*>(this));
    if (n == PCAP_ERROR_BREAK) breakAsked_.store(false, std::memory_order_relaxed);
    waitMs = n > 0 ? shortestWait : std::min(waitMs * 2, std::max(shortestWait, 250));
    if (afterBatch && !pendingException_) afterBatch();
    if (n < 0) return n;
    if (n == 0 && offline_) return 0;  // the end of the file
    if (!offline_) idleBackoff(n, std::chrono::steady_clock::now() - before);
  }
}

void Pcap::idleBackoff(int frames, std::chrono::steady_clock::duration took) {
  // A device whose link is down makes the library return at once with no
  // frames, over and over. Empty returns well inside the read timeout are
  // counted; after a few in a row the loop waits, longer each time (up to a
  // second), until frames come again.
  constexpr int kFastEmptyReturns = 10;
  constexpr auto kFirstWait = std::chrono::milliseconds(10);
  constexpr auto kLongestWait = std::chrono::seconds(1);
  const auto timeout = std::chrono::milliseconds(std::max(Timeout, kMinTimeoutMs));
  if (frames > 0 || took >= timeout / 2) {
    if (idleWait_.count() > 0) bf::log::Printf("capture on %s: frames again", Device);
    fastEmpty_ = 0;
    idleWait_ = {};
    return;
  }
  if (++fastEmpty_ < kFastEmptyReturns) return;
  if (idleWait_.count() == 0) {
    bf::log::Warnf("capture on %s returns at once without frames (link down?): waiting between reads", Device);
    idleWait_ = kFirstWait;
  } else {
    idleWait_ = std::min<std::chrono::milliseconds>(idleWait_ * 2, kLongestWait);
  }
  std::this_thread::sleep_for(idleWait_);
}

int Pcap::LoopWithCallbackAllocless(int count, LoopCallback callback, const std::function<void()>& afterBatch) {
  return runLoop(count, std::move(callback), &Pcap::allocless, afterBatch);
}

int Pcap::LoopWithCallback(int count, LoopCallback callback) {
  return runLoop(count, std::move(callback), &Pcap::allocating, {});
}

void Pcap::BreakLoop() {
  // pcap_breakloop only sets a flag (and wakes a blocked poll on live
  // captures), so it is called directly; the lock keeps Close from freeing the
  // handle underneath it.
  std::lock_guard lock(m_);
  breakAsked_.store(true, std::memory_order_relaxed);
  if (handle_ != nullptr) pcap_breakloop(handle_);
}

std::pair<std::optional<TcpPacket>, int> Pcap::NextEx2() {
  if (handle_ == nullptr) return {std::nullopt, PCAP_ERROR};
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  int r = pcap_next_ex(handle_, &hdr, &data);
  while (r == 1 && !passes(*hdr, data)) r = pcap_next_ex(handle_, &hdr, &data);
  if (r != 1) return {std::nullopt, r};
  countPacket();
  if (datalinkType_ == -1) datalinkType_ = pcap_datalink(handle_);
  std::optional<TcpPacket> pkt = NewPacket2(*hdr, data, datalinkType_);
  if (!pkt) {
    pktErr_[static_cast<std::size_t>(PktDecodeStatus::Unknown)].fetch_add(1, std::memory_order_relaxed);
    return {std::nullopt, 0};
  }
  countCut(*pkt);
  return {std::move(pkt), 1};
}

Result<Stat> Pcap::Getstats() {
  Stat st;
  if (!offline_) {
    // The library keeps no counts for capture files (pcap_stats fails on them);
    // a file source reports its own frame counts with the library's left at 0.
    if (handle_ == nullptr) return closedHandle();
    pcap_stat ps{};
    if (pcap_stats(handle_, &ps) == -1) return GetErr();
    st.Received = ps.ps_recv;
    st.Dropped = ps.ps_drop;
    st.IfDropped = ps.ps_ifdrop;
  }
  for (std::size_t i = 1; i < kPktDecodeStatusCount; ++i) {
    const std::uint32_t n = pktErr_[i].load(std::memory_order_relaxed);
    if (n != 0) st.DecodeErr.emplace(std::string(toString(static_cast<PktDecodeStatus>(i))), n);
  }
  st.Captured = pktCnt_.load(std::memory_order_relaxed);
  st.Cut = cutCnt_.load(std::memory_order_relaxed);
  return st;
}

std::int32_t Pcap::Datalink() {
  if (handle_ == nullptr) return -1;
  return pcap_datalink(handle_);
}

Error Pcap::GetErr() {
  if (handle_ == nullptr) return closedHandle();
  return Error(std::string(pcap_geterr(handle_)));
}

void Pcap::Close() {
  std::lock_guard lock(m_);
  if (handle_ == nullptr) return;
  pcap_close(handle_);
  handle_ = nullptr;
}

Result<std::vector<Interface>> Pcap::FindAllDevs() {
  ErrBuf errbuf{};
  std::lock_guard lock(deviceListingLock());
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf.data()) != 0) return Error(std::string(errbuf.data()));
  std::vector<Interface> out;
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface iface;
    iface.Name = d->name;
    iface.Description = d->description != nullptr ? d->description : "";
    const bool loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    iface.Flags = kIfaceUp | (loopback ? kIfaceLoopback : 0);
    iface.HardwareAddr = loopback ? kLoopbackHardwareAddr : kOtherHardwareAddr;
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      if (auto ip = getNetAddr(a->addr)) iface.Addresses.push_back(*ip);
    }
    if (!iface.Addresses.empty()) out.push_back(std::move(iface));
  }
  pcap_freealldevs(all);
  return out;
}

Result<Interface> Pcap::FindOneDev(std::string_view name) {
  auto all = FindAllDevs();
  if (!all) return Error::eof();
  for (auto& iface : *all) {
    if (iface.Name == name) return std::move(iface);
  }
  return Error::eof();
}

Result<std::unique_ptr<Pcap>> customPcapOpenLive(std::string_view device, int bufferSize, int snaplen, int timeoutMs) {
  auto created = Pcap::Create(device);
  if (!created) {
    bf::log::Warnln("Create failed:", created.error());
    return created.error();
  }
  std::unique_ptr<Pcap> p = std::move(*created);
  auto fail = [&](const char* what, const Error& err) -> Result<std::unique_ptr<Pcap>> {
    bf::log::Warnln(what, err);
    p->Close();
    return err;
  };
  if (auto st = p->SetBufferSize(bufferSize); !st) return fail("SetBufferSize failed:", st.error());
  if (auto st = p->SetSnaplen(snaplen); !st) return fail("SetSnaplen failed:", st.error());
  if (auto st = p->SetTimeout(std::max(timeoutMs, kMinTimeoutMs)); !st) return fail("SetTimeout failed:", st.error());
  if (auto st = p->Activate(); !st) {
    bf::log::Warnln("Activate failed:", st.error());
    const int status = p->ActivateStatus();
    const std::string detail = status < 0 ? p->GetErr().text() : "";
    p->Close();
    return Error(LiveOpenFailureText(status, detail));
  }
  return p;
}

std::string LiveOpenFailureText(int status, std::string_view detail) {
  switch (status) {
    case PCAP_ERROR_PERM_DENIED:
      return "permission denied (need root or CAP_NET_RAW)";
    case PCAP_ERROR_PROMISC_PERM_DENIED:
      return "permission denied for promiscuous mode";
    case PCAP_ERROR_NO_SUCH_DEVICE:
      return "no such device";
    case PCAP_ERROR_IFACE_NOT_UP:
      return "the interface is down";
    case PCAP_ERROR_RFMON_NOTSUP:
      return "monitor mode is not supported by the device";
    case PCAP_ERROR_ACTIVATED:
      return "the capture is already open";
    default:
      break;
  }
  std::string text = pcap_statustostr(status);
  if (!detail.empty()) text += bf::format(" (%s)", std::string(detail));
  return text;
}

std::string FileOpenFailureText(const std::string& path, std::string_view libraryText) {
  if (path != "-") {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      const int err = errno;
      if (err == ENOENT) return "no such file";
      if (err == EACCES) return "permission denied";
      return std::strerror(err);
    }
    unsigned char magic[6] = {};
    const std::size_t n = std::fread(magic, 1, sizeof magic, f);
    std::fclose(f);
    if (n == 0) return "not a capture file (the file is empty)";
    if (n >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) return "not a capture file (gzip? use zcat)";
    if (n >= 4 && magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd)
      return "not a capture file (zstd? use zstdcat)";
    if (n >= 6 && std::memcmp(magic, "\xfd" "7zXZ\0", 6) == 0) return "not a capture file (xz? use xzcat)";
    if (n >= 3 && std::memcmp(magic, "BZh", 3) == 0) return "not a capture file (bzip2? use bzcat)";
  }
  if (libraryText.find("unknown file format") != std::string_view::npos ||
      libraryText.find("truncated dump file") != std::string_view::npos)
    return "not a capture file (pcap or pcapng expected)";
  return std::string(libraryText);
}

Result<TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [pkt, code] = pcap_->NextEx2();
    if (code == 0) continue;
    if (code != 1) return Error::eof();
    // The frame buffer is reused by the next read: the returned record owns its payload.
    pkt->Save();
    return std::move(*pkt);
  }
}

}  // namespace bf::capture
