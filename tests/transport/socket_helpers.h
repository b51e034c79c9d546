#pragma once

// Real loopback listeners for the transport tests: a UDP socket on 127.0.0.1
// and a Unix-domain stream socket in a temporary directory.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace bf::transport::testing {

using bf::testing::TempDir;

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

class UdpListener {
public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int buf = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  }
  ~UdpListener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Reads datagrams until none arrives for `quiet`.
  std::vector<Datagram> receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<Datagram> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      std::vector<std::uint8_t> buf(65536);
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<std::size_t>(n));
      out.push_back({std::move(buf), std::chrono::steady_clock::now()});
    }
    return out;
  }

private:
  int fd_ = -1;
  int port_ = 0;
};

class UnixListener {
public:
  explicit UnixListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
  }
  ~UnixListener() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  /// Accepts connections as they come and reads until no byte arrives for
  /// `quiet`; returns everything read, connection after connection.
  std::vector<std::uint8_t> receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    std::vector<std::uint8_t> out;
    for (;;) {
      std::vector<pollfd> ps{{fd_, POLLIN, 0}};
      for (int c : conns_) ps.push_back({c, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), static_cast<int>(quiet.count())) <= 0) break;
      if (ps[0].revents & POLLIN) conns_.push_back(::accept(fd_, nullptr, nullptr));
      for (std::size_t i = 1; i < ps.size(); ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t buf[65536];
        const ssize_t n = ::recv(ps[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          ::close(ps[i].fd);
          conns_.erase(std::find(conns_.begin(), conns_.end(), ps[i].fd));
          continue;
        }
        out.insert(out.end(), buf, buf + n);
      }
    }
    return out;
  }

private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> conns_;
};

}  // namespace bf::transport::testing
