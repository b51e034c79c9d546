// Fuzzes the metrics endpoint's HTTP server with any bytes as what one client
// sends on a connection: the server must answer or close, never crash, read
// out of bounds or leak, and must keep serving the next client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "exporter/http_server.h"

namespace {

bf::exporter::HttpServer* server() {
  static std::unique_ptr<bf::exporter::HttpServer> s = [] {
    bf::exporter::HttpServerLimits lim;
    lim.requestDeadline = std::chrono::milliseconds(300);
    lim.idleTimeout = std::chrono::milliseconds(300);
    std::map<std::string, bf::exporter::HttpHandler> routes;
    routes["/metrics"] = [](const bf::exporter::HttpRequest& req) {
      bf::exporter::HttpResponse r;
      r.body = req.method + " " + req.path + " " + req.header("Accept") + " " + req.header("Host");
      return r;
    };
    auto started = bf::exporter::HttpServer::Start("127.0.0.1", 0, routes, lim);
    if (!started) std::abort();
    return std::move(*started);
  }();
  return s.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(server()->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Read the answers until the server closes; its deadlines bound the wait.
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) std::abort();  // the server neither answered nor closed
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
  return 0;
}
