// bf-aggr-listen: a stand-in for the aggregator in tests. Listens on a UDP
// address or a Unix-domain stream socket, decodes text lines and binary frames
// and prints one observation per line:
//
//   <host> <timestamp> <name> <value> <type letter>
//
// (timestamp 0 for text lines, which carry none; timings in nanoseconds).

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "transport/sender.h"

namespace {

// Runs a single-threaded poll loop over one listening socket and, in Unix mode, the connections
// accepted from it. Each UDP datagram is decoded whole by handleDatagram, while stream bytes
// collect in a StreamConn until drainFrames can cut complete frames from them; both paths end in
// printObservations. The signal handler only sets this flag, which the loop tests on each pass, so
// sockets are closed and the Unix path removed in main rather than in the handler.
volatile sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

void usage(std::FILE* to = stderr) {
  std::fprintf(to,
               "usage: bf-aggr-listen (--udp HOST:PORT | --unix PATH) [--duration SECONDS] [--ready-file FILE]\n"
               "  A stand-in for the local aggregator: prints each observation bf-pgsql-query sends it as\n"
               "  host timestamp name value type\n"
               "  --udp        listen for datagrams (port 0 picks a free port)\n"
               "  --unix       listen on a Unix-domain stream socket (binary frames)\n"
               "  --duration   stop after this many seconds (default: until SIGINT/SIGTERM)\n"
               "  --ready-file write the bound address there once listening\n"
               "  --help       show this text; --version: show the version\n");
}

void printObservations(const std::vector<bf::transport::Observation>& obs) {
  for (const auto& o : obs) {
    char value[64];
    // to_chars writes no terminating NUL, so the printf below takes the length from res.ptr.
    const auto res = std::to_chars(value, value + sizeof(value), o.Value);
    std::printf("%llu %u %s %.*s %c\n", static_cast<unsigned long long>(o.Host), o.Timestamp.seconds(), o.Name.c_str(),
                static_cast<int>(res.ptr - value), value, static_cast<char>(o.Type));
  }
  // Stdout is fully buffered when it is a pipe or file; flushing per batch lets a waiting reader
  // see the observations at once.
  std::fflush(stdout);
}

// A datagram is a binary frame when its first two bytes give its own length;
// a text datagram starts with a digit or a letter, whose byte pair is far
// larger than any datagram the agent sends.
void handleDatagram(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;  // the probe written while the agent chooses its URI
  const bool binary = n >= bf::transport::kFrameHeaderLen && ((std::size_t{data[0]} << 8) | data[1]) == n;
  auto obs = binary ? bf::transport::decodeObservationsBinbuf({data, n})
                    : bf::transport::decodeObservationLines({reinterpret_cast<const char*>(data), n});
  if (!obs) {
    std::fprintf(stderr, "bf-aggr-listen: bad %s datagram of %zu bytes: %s\n", binary ? "binary" : "text", n,
                 obs.error().text().c_str());
    return;
  }
  printObservations(*obs);
}

// Returns the bound socket, or -1 on failure; `bound` is set only on success. Only the first
// address that getaddrinfo returns is tried.
int listenUdp(const std::string& addr, std::string& bound) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8034"
  // splits into "[::1]" and "8034", and the brackets are then stripped for getaddrinfo.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // With AI_PASSIVE a null host means the wildcard address, so ":8034" listens on all interfaces.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), addr.substr(colon + 1).c_str(), &hints, &res) != 0) {
    return -1;
  }
  const int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::freeaddrinfo(res);
    return -1;
  }
  ::freeaddrinfo(res);
  // Asks for 4 MiB so that bursts can queue while earlier datagrams are printed; the kernel may
  // grant less.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  // The address is read back from the socket because port 0 leaves the choice to the kernel, and
  // the caller needs the real port.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char h[NI_MAXHOST], p[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof(h), p, sizeof(p), NI_NUMERICHOST | NI_NUMERICSERV);
  bound = ss.ss_family == AF_INET6 ? "[" + std::string(h) + "]:" + p : std::string(h) + ":" + p;
  return fd;
}

int listenUnix(const std::string& path) {
  sockaddr_un a{};
  // The path must be shorter than sun_path: the copy below adds no NUL and relies on the zeroed
  // byte after it.
  if (path.size() >= sizeof(a.sun_path)) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) return -1;
  return fd;
}

// One accepted connection. `buf` keeps the bytes of a frame not yet complete between reads; main
// closes `fd`, as the struct has no destructor.
struct StreamConn {
  int fd;
  std::vector<std::uint8_t> buf;
};

// Cuts complete frames off the front of a stream buffer; false on a frame
// that cannot be valid (the connection is then dropped).
bool drainFrames(StreamConn& c) {
  std::size_t pos = 0;
  while (c.buf.size() - pos >= 2) {
    // The big-endian length counts the header too, so the check below also guarantees that `pos`
    // advances.
    const std::size_t len = (std::size_t{c.buf[pos]} << 8) | c.buf[pos + 1];
    if (len < bf::transport::kFrameHeaderLen) return false;
    if (c.buf.size() - pos < len) break;
    auto obs = bf::transport::decodeObservationsBinbuf({c.buf.data() + pos, len});
    if (!obs) {
      std::fprintf(stderr, "bf-aggr-listen: bad frame: %s\n", obs.error().text().c_str());
      return false;
    }
    printObservations(*obs);
    pos += len;
  }
  // Erasing once after the loop moves the remainder a single time. With 50 bytes buffered and a
  // first frame of 30, a second frame claiming 40 stays as a 20-byte remainder until more arrives.
  c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string udp, unixPath, readyFile;
  double duration = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("bf-aggr-listen version %s\n", BF_VERSION);
      return 0;
    } else if (a == "--udp") {
      udp = next();
    } else if (a == "--unix") {
      unixPath = next();
    } else if (a == "--duration") {
      duration = std::stod(next());
    } else if (a == "--ready-file") {
      readyFile = next();
    } else {
      usage();
      return 2;
    }
  }
  if (udp.empty() == unixPath.empty()) {
    usage();
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string bound;
  const int lfd = udp.empty() ? listenUnix(unixPath) : listenUdp(udp, bound);
  if (lfd < 0) {
    std::fprintf(stderr, "bf-aggr-listen: cannot listen on %s: %s\n", udp.empty() ? unixPath.c_str() : udp.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!unixPath.empty()) bound = unixPath;
  if (!readyFile.empty()) {
    const std::string tmp = readyFile + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::rename(tmp.c_str(), readyFile.c_str());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration < 0 ? 1e9 : duration);
  std::vector<StreamConn> conns;
  std::vector<std::uint8_t> dgram(65536);
  while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> ps{{lfd, POLLIN, 0}};
    for (const auto& c : conns) ps.push_back({c.fd, POLLIN, 0});
    const int n = ::poll(ps.data(), ps.size(), 100);
    if (n <= 0) continue;
    if (ps[0].revents & POLLIN) {
      if (udp.empty()) {
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) conns.push_back({cfd, {}});
      } else {
        const ssize_t r = ::recv(lfd, dgram.data(), dgram.size(), 0);
        if (r >= 0) handleDatagram(dgram.data(), static_cast<std::size_t>(r));
      }
    }
    for (std::size_t i = 1; i < ps.size(); ++i) {
      if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(conns.begin(), conns.end(), [&](const StreamConn& c) { return c.fd == ps[i].fd; });
      std::uint8_t buf[65536];
      const ssize_t r = ::recv(it->fd, buf, sizeof(buf), 0);
      bool keep = r > 0;
      if (keep) {
        it->buf.insert(it->buf.end(), buf, buf + r);
        keep = drainFrames(*it);
      }
      if (!keep) {
        ::close(it->fd);
        conns.erase(it);
      }
    }
  }
  for (const auto& c : conns) ::close(c.fd);
  ::close(lfd);
  if (!unixPath.empty()) ::unlink(unixPath.c_str());
  return 0;
}
