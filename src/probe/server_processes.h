#pragma once

// What the TLS probes learn about the watched PostgreSQL server from /proc: its postmasters, their
// children, the TLS library they load and each backend's client connection.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tcp/address.h"

namespace bf::probe {

/// One end of a TCP connection in the form of a captured segment: the address
/// words (four bytes each in wire order, the first byte lowest; IPv4 in word 0
/// only) and the port.
struct Endpoint {
  std::uint32_t addr[4] = {0, 0, 0, 0};
  bool ipv4 = true;
  std::uint16_t port = 0;

  /// The endpoint as the bindings write it.
  tcp::TcpAddr toTcpAddr() const;
  bool operator==(const Endpoint&) const = default;
};

/// A TCP socket of a process: local and remote endpoint and the kernel's state number.
struct SocketEntry {
  Endpoint local;
  Endpoint remote;
  int state = 0;             ///< 1 established, 10 listening
  std::uint64_t inode = 0;
};

/// Parses the lines of /proc/net/tcp or /proc/net/tcp6 (the header line is skipped).
std::vector<SocketEntry> ParseProcNetTcp(const std::string& text, bool ipv6);

/// The TCP sockets process `pid` holds open, read from /proc/PID/fd and the
/// process's own network namespace's /proc/PID/net/tcp{,6}. `root` is "/proc" but for tests.
std::vector<SocketEntry> ProcessSockets(pid_t pid, const std::string& root = "/proc");

/// True when the server endpoint `local` is one of the bindings (normal-form
/// bind strings, "0:5432" and "[::]:5432" meaning any address).
bool MatchesBindings(const Endpoint& local, const std::vector<tcp::TcpAddr>& bindings);

/// The bindings as endpoints; nothing when a bind string is not an address and port.
std::optional<std::vector<tcp::TcpAddr>> ParseBindAddrs(const std::vector<std::string>& binds);

/// A running postmaster: a "postgres" process whose parent is not one.
struct Postmaster {
  pid_t pid = 0;
  std::vector<pid_t> children;
  std::vector<SocketEntry> listening;
};

/// The running postmasters with at least one listening socket among the bindings.
std::vector<Postmaster> FindPostmasters(const std::vector<tcp::TcpAddr>& bindings, const std::string& root = "/proc");

/// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid, const std::string& root = "/proc");

/// The path under which process `pid` maps its libssl, reachable from this
/// process (through /proc/PID/root, so a server in a container is found too);
/// empty when it maps none.
std::string MappedLibssl(pid_t pid, const std::string& root = "/proc");

}  // namespace bf::probe
