#include "probe/server_processes.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tcp/bindings.h"

namespace bf::probe {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool parseHexWord(std::string_view hex, std::uint32_t& out) {
  if (hex.size() != 8) return false;
  std::uint32_t v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  out = v;
  return true;
}

// "0100007F:1538" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as it lies in memory, which on this
// host is the segment's address word.
bool parseEndpoint(std::string_view text, bool ipv6, Endpoint& e) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addr = text.substr(0, colon);
  const std::string port(text.substr(colon + 1));
  if (addr.size() != (ipv6 ? 32u : 8u) || port.empty()) return false;
  for (std::size_t w = 0; w < addr.size() / 8; ++w) {
    if (!parseHexWord(addr.substr(w * 8, 8), e.addr[w])) return false;
  }
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 16);
  if (*end != '\0' || p > 0xffff) return false;
  e.port = static_cast<std::uint16_t>(p);
  e.ipv4 = !ipv6;
  // An IPv4 client of an IPv6 socket (::ffff:a.b.c.d) is an IPv4 connection.
  if (ipv6 && e.addr[0] == 0 && e.addr[1] == 0 && e.addr[2] == 0xffff0000u) {
    e.addr[0] = e.addr[3];
    e.addr[2] = e.addr[3] = 0;
    e.ipv4 = true;
  }
  return true;
}

bool isPostgres(const std::string& comm) { return comm == "postgres" || comm == "postmaster"; }

struct ProcStat {
  std::string comm;
  pid_t ppid = 0;
};

std::optional<ProcStat> readStat(const std::string& root, pid_t pid) {
  const std::string text = readFile(root + "/" + std::to_string(pid) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state >> st.ppid;
  if (!rest) return std::nullopt;
  return st;
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(&e.addr[0], &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  std::memcpy(e.addr, &in6.sin6_addr, 16);
  e.port = ntohs(in6.sin6_port);
  e.ipv4 = false;
  if (e.addr[0] == 0 && e.addr[1] == 0 && e.addr[2] == 0xffff0000u) {
    e.addr[0] = e.addr[3];
    e.addr[2] = e.addr[3] = 0;
    e.ipv4 = true;
  }
  return e;
}

// The TCP socket behind descriptor `fd` of the process `pidfd` names, read
// from a duplicate of it; false when it cannot be had (no ptrace right) or
// is not a TCP socket.
bool socketOf(int pidfd, int fd, SocketEntry& out) {
  const int dup = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  if (dup < 0) return false;
  bool ok = false;
  int type = 0;
  socklen_t len = sizeof(type);
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof(local), rlen = sizeof(remote);
  if (::getsockopt(dup, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
      ::getsockname(dup, reinterpret_cast<sockaddr*>(&local), &llen) == 0 &&
      (local.ss_family == AF_INET || local.ss_family == AF_INET6)) {
    out.local = fromSockaddr(local);
    if (::getpeername(dup, reinterpret_cast<sockaddr*>(&remote), &rlen) == 0) {
      out.remote = fromSockaddr(remote);
      out.state = 1;
    } else {
      int listening = 0;
      len = sizeof(listening);
      out.state = ::getsockopt(dup, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening ? 10 : 0;
    }
    ok = true;
  }
  ::close(dup);
  return ok;
}

}  // namespace

tcp::TcpAddr Endpoint::toTcpAddr() const {
  tcp::TcpAddr a;
  a.Port = port;
  if (ipv4) {
    a.IP = tcp::v4(addr[0] & 0xff, (addr[0] >> 8) & 0xff, (addr[0] >> 16) & 0xff, addr[0] >> 24);
  } else {
    a.IP.size = 16;
    for (int w = 0; w < 4; ++w) {
      for (int k = 0; k < 4; ++k) a.IP.bytes[w * 4 + k] = static_cast<std::uint8_t>(addr[w] >> (8 * k));
    }
  }
  return a;
}

std::vector<SocketEntry> ParseProcNetTcp(const std::string& text, bool ipv6) {
  std::vector<SocketEntry> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!f) continue;
    SocketEntry e;
    if (!parseEndpoint(local, ipv6, e.local) || !parseEndpoint(remote, ipv6, e.remote)) continue;
    e.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
    e.inode = std::strtoull(inode.c_str(), nullptr, 10);
    out.push_back(e);
  }
  return out;
}

std::vector<SocketEntry> ProcessSockets(pid_t pid, const std::string& root) {
  const std::string base = root + "/" + std::to_string(pid);
  std::vector<std::uint64_t> inodes;
  std::vector<SocketEntry> out;
  // The sockets themselves, duplicated through a process descriptor, answer
  // at once; the kernel's socket tables, read otherwise, can be long.
  const int pidfd = root == "/proc" ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  bool viaPidfd = pidfd >= 0;
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      char target[64];
      const std::string link = base + "/fd/" + ent->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long ino = 0;
      if (std::sscanf(target, "socket:[%llu]", &ino) != 1) continue;
      inodes.push_back(ino);
      if (viaPidfd) {
        SocketEntry e;
        errno = 0;
        if (socketOf(pidfd, std::atoi(ent->d_name), e)) {
          e.inode = ino;
          out.push_back(e);
        } else if (errno == EPERM || errno == ENOSYS) {
          viaPidfd = false;
          out.clear();
        }
      }
    }
    ::closedir(d);
  }
  if (pidfd >= 0) ::close(pidfd);
  if (viaPidfd || inodes.empty()) return out;
  std::sort(inodes.begin(), inodes.end());
  for (const bool v6 : {false, true}) {
    for (const auto& e : ParseProcNetTcp(readFile(base + (v6 ? "/net/tcp6" : "/net/tcp")), v6)) {
      if (std::binary_search(inodes.begin(), inodes.end(), e.inode)) out.push_back(e);
    }
  }
  return out;
}

bool MatchesBindings(const Endpoint& local, const std::vector<tcp::TcpAddr>& bindings) {
  const tcp::TcpAddr a = local.toTcpAddr();
  for (const auto& b : bindings) {
    if (b.Port != a.Port) continue;
    if (tcp::isUnspecified(b.IP)) return true;
    const auto b4 = tcp::to4(b.IP);
    const auto a4 = tcp::to4(a.IP);
    if (b4 && a4 ? *b4 == *a4 : b.IP == a.IP) return true;
  }
  return false;
}

std::optional<std::vector<tcp::TcpAddr>> ParseBindAddrs(const std::vector<std::string>& binds) {
  std::vector<tcp::TcpAddr> out;
  for (const auto& text : binds) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::TcpAddr a;
    if (host == "0") {
      a.IP = tcp::v4(0, 0, 0, 0);
    } else {
      const auto ip = tcp::parseIp(host);
      if (!ip) return std::nullopt;
      a.IP = *ip;
    }
    char* end = nullptr;
    const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port == 0 || port > 0xffff) return std::nullopt;
    a.Port = static_cast<std::uint16_t>(port);
    out.push_back(a);
  }
  return out;
}

std::map<pid_t, ProcStat> allProcesses(const std::string& root) {
  std::map<pid_t, ProcStat> procs;
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(ent->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto st = readStat(root, static_cast<pid_t>(pid))) procs.emplace(static_cast<pid_t>(pid), *st);
    }
    ::closedir(d);
  }
  return procs;
}

std::vector<pid_t> ChildrenOf(pid_t pid, const std::string& root) {
  std::vector<pid_t> out;
  for (const auto& [p, st] : allProcesses(root)) {
    if (st.ppid == pid) out.push_back(p);
  }
  return out;
}

std::vector<Postmaster> FindPostmasters(const std::vector<tcp::TcpAddr>& bindings, const std::string& root) {
  const std::map<pid_t, ProcStat> procs = allProcesses(root);
  std::vector<Postmaster> out;
  for (const auto& [pid, st] : procs) {
    if (!isPostgres(st.comm)) continue;
    const auto parent = procs.find(st.ppid);
    if (parent != procs.end() && isPostgres(parent->second.comm)) continue;
    Postmaster pm;
    pm.pid = pid;
    for (const auto& s : ProcessSockets(pid, root)) {
      if (s.state == 10 && MatchesBindings(s.local, bindings)) pm.listening.push_back(s);
    }
    if (pm.listening.empty()) continue;
    for (const auto& [cpid, cst] : procs) {
      if (cst.ppid == pid) pm.children.push_back(cpid);
    }
    out.push_back(std::move(pm));
  }
  return out;
}

std::string MappedLibssl(pid_t pid, const std::string& root) {
  const std::string base = root + "/" + std::to_string(pid);
  std::istringstream maps(readFile(base + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const auto name = path.rfind('/');
    if (path.compare(name + 1, 9, "libssl.so") != 0) continue;
    return base + "/root" + path;
  }
  return {};
}

}  // namespace bf::probe
