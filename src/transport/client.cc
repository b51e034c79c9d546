/*
 * Turns an address into a byte sink with one Write interface, over a datagram socket, a stream
 * socket or a process-wide string. NewClient chooses the kind. The datagram path resolves the
 * destination and opens its socket at construction, so those failures surface there. The stream
 * path only stores its path and connects inside Write, so a missing listener shows up as a write
 * error. Both socket clients own their descriptor, use -1 for "none", and close it on destruction.
 */
#include "transport/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "common/host_port.h"
#include "common/panic.h"

namespace bf::transport {

namespace {

std::string errnoText(int err) {
  return std::strerror(err);
}

// ---------------------------------------------------------------------------
// Clients

class UdpClientImpl final : public Client {
public:
  // Takes ownership of fd, which must already be open and bound. No lock guards fd_, so Close must
  // not overlap a Write on another thread.
  UdpClientImpl(int fd, sockaddr_storage dst, socklen_t dstLen) : fd_(fd), dst_(dst), dstLen_(dstLen) {}
  ~UdpClientImpl() override { (void)Close(); }

  Status Close() override {
    // Makes a second Close, including the one from the destructor, a no-op that reports success.
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    // Cleared even if close fails, so the descriptor number is not closed again after the system
    // has reused it.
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

  // Dropping dst_ makes this final: later writes fail with "closed". Reset closes only the
  // descriptor and keeps dst_, so the next Write can reconnect.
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
  // Loops until the stream has taken all the bytes, connecting first if needed. The lock is held
  // throughout, so concurrent writes cannot interleave their bytes. An empty span still connects,
  // then returns 0 with no error.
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
        // Saved before closing, because close may overwrite errno.
        const int err = errno;
        (void)closeConnLocked();
        // The count tells how much was accepted before the failure. The connection is dropped, so
        // the next Write starts a new stream instead of continuing a half-sent one. Reading dst_
        // is valid here because Close clears it together with fd_ under the same lock.
        return {done, Error("write unix " + *dst_ + ": " + errnoText(err))};
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    // No progress on a non-empty write counts as a failure and also forces a reconnect.
    if (!bytes.empty() && done == 0) {
      (void)closeConnLocked();
      return {0, Error(bf::format("UnixClient.Write: Write returned with nr=%d for write len=%d", done, bytes.size()))};
    }
    return {done, {}};
  }

private:
  // Needs mu_ held and dst_ set. On failure fd_ stays -1, so the next Write tries again.
  bool connectLocked() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal length is refused too: one byte must remain for the terminating zero, which the
    // zero-initialised addr supplies.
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
  // Empty once the client is closed for good.
  std::optional<std::string> dst_;
  int fd_ = -1;
};

std::mutex& dummyMutex() {
  static std::mutex mu;
  return mu;
}
// Shared by all dummy clients; hold dummyMutex() while using the reference.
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
    // Ends each write with a line feed so that datagrams stay apart in the buffer: "a 1 c" is
    // stored with one added, and an empty write stores just the line feed. The returned count
    // leaves the added byte out.
    if (bytes.empty() || bytes.back() != '\n') buf.push_back('\n');
    return {bytes.size(), {}};
  }
};

// Splits "host:port" or "[v6]:port"; a bare IPv6 address needs brackets.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  const auto hp = SplitHostPort(addr);
  if (!hp) return false;
  // A host that opens with a bracket must be properly bracketed with no stray ']' inside; one
  // without a bracket may not contain a colon.
  const bool startsBracket = hp->host.starts_with('[');
  if (startsBracket ? !hp->bracketed() || hp->bareHost().find(']') != std::string_view::npos
                    : hp->host.find(':') != std::string_view::npos) {
    return false;
  }
  host = std::string(hp->bareHost());
  port = std::string(hp->port);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client construction

Result<ClientPtr> UDPClient(std::string_view network, std::string_view address) {
  // Plain "udp" leaves the family open, so the resolver's first answer decides between IPv4 and
  // IPv6.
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
  // An empty host passes null, which without AI_PASSIVE resolves to the loopback address, so
  // ":9000" sends to this machine.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Error(bf::format("lookup %s: %s", address, rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  // The first result is copied out because freeaddrinfo invalidates res.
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
    // No client owns fd yet, so it is closed by hand, after saving errno for the message.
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
  // Tested before the network name, so the dummy address works with any network. Clearing the
  // shared buffer also discards what earlier dummy clients wrote.
  if (address == kDummyClientAddress) {
    std::lock_guard lock(dummyMutex());
    dummyBuffer().clear();
    return ClientPtr(std::make_unique<DummyClient>());
  }
  // Rewritten before the checks below, so "/run/a.sock" goes to UnixClient, while "host:9000" or
  // an empty address goes to UDPClient.
  if (network == "auto") network = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  bf::panic("unsupported network type: " + std::string(network));
}

}  // namespace bf::transport
