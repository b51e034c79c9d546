// The metrics endpoint under hostile clients: header floods, idle and
// slowloris connections beside a scraper.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/endpoint.h"
#include "exporter/http_server.h"
#include "support/query_event_double.h"

namespace bf::exporter {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port, bool nonBlocking = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Reads until the peer closes or `limit` passes; returns what was read.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

/// One scrape on a new connection: the status line, or empty when no whole
/// answer came within `limit`.
std::string scrape(int port, std::chrono::milliseconds limit) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  std::string status;
  if (sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    const std::string answer = readUntilClosed(fd, limit);
    if (answer.find("bf_pgsql_query_events_total") != std::string::npos) status = answer.substr(0, answer.find("\r\n"));
  }
  ::close(fd);
  return status;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

long openDescriptors() {
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::unique_ptr<MetricsEndpoint> startEndpoint() {
  auto e = MetricsEndpoint::Start({"127.0.0.1", 0}, 500);
  EXPECT_TRUE(e) << (e ? "" : e.error().text());
  return e ? std::move(*e) : nullptr;
}

TEST(EndpointAttackTest, HeaderFloodsAreRefusedWithoutGrowingMemory) {
  auto ep = startEndpoint();
  ASSERT_TRUE(ep);
  {
    // 100,000 headers in one request: refused, the connection closed.
    std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 100000; ++i) req += "X-" + std::to_string(i) + ": y\r\n";
    req += "\r\n";
    const int fd = connectTo(ep->port());
    ASSERT_GE(fd, 0);
    (void)sendAll(fd, req);  // the server may close before it has read everything
    const std::string answer = readUntilClosed(fd, 3s);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 2", 0), std::string::npos) << answer.substr(0, 80);
  }
  {
    // Few headers but more than the bound: refused even though they fit in memory.
    std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 200; ++i) req += "a" + std::to_string(i) + ":b\r\n";
    const int fd = connectTo(ep->port());
    ASSERT_TRUE(sendAll(fd, req + "\r\n"));
    const std::string answer = readUntilClosed(fd, 3s);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 80);
  }
  // Endless header lines from 8 connections at once, reconnecting whenever
  // the server gives up on one, for 3 seconds.
  const long before = residentKiB();
  std::vector<std::thread> flooders;
  const auto end = Clock::now() + 3s;
  for (int t = 0; t < 8; ++t) {
    flooders.emplace_back([&] {
      const std::string line = "X-Flood: " + std::string(200, 'a') + "\r\n";
      std::string chunk;
      for (int i = 0; i < 50; ++i) chunk += line;
      while (Clock::now() < end) {
        const int fd = connectTo(ep->port());
        if (fd < 0) continue;
        if (sendAll(fd, "GET /metrics HTTP/1.1\r\n")) {
          while (Clock::now() < end && sendAll(fd, chunk)) {
          }
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : flooders) t.join();
  const long grown = residentKiB() - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow memory and quarantine make the resident size say
  // nothing about the server.)
  EXPECT_LT(grown, 10 * 1024) << "resident memory grew by " << grown << " KiB";
#endif
  RecordProperty("resident_growth_kib", static_cast<int>(grown));
  EXPECT_FALSE(scrape(ep->port(), 2000ms).empty());
}

TEST(EndpointAttackTest, IdleAndSlowlorisConnectionsDoNotStopScrapes) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2200) GTEST_SKIP() << "needs 2,200 descriptors, the hard limit is " << lim.rlim_max;
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  const long baseFds = openDescriptors();
  auto ep = startEndpoint();
  ASSERT_TRUE(ep);
  analytics::testing::TestEvent ev;
  ev.queryId = 7;
  ev.digest = "select ?";
  ev.verb = "select";
  ep->account(ev);

  // 2,000 connections that never send a byte.
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connectTo(ep->port(), true);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // Two slowloris clients: a request line, then one header line every 5 s.
  std::atomic<bool> stop{false};
  std::atomic<int> slowlorisCut{0};
  std::vector<std::thread> slow;
  for (int s = 0; s < 2; ++s) {
    slow.emplace_back([&] {
      const int fd = connectTo(ep->port());
      if (fd < 0 || !sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n")) return;
      const auto start = Clock::now();
      auto lastLine = start;
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char b[256];
          if (::recv(fd, b, sizeof b, 0) <= 0) {
            // The request deadline ended it (a few seconds, not never).
            if (Clock::now() - start < 8s) slowlorisCut.fetch_add(1);
            break;
          }
        }
        if (Clock::now() - lastLine >= 5s) {
          lastLine = Clock::now();
          (void)sendAll(fd, "X-Slow: 1\r\n");
        }
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(200ms);
  // A scraper every 250 ms for 8 s: every scrape answered within 2 s.
  int scrapes = 0;
  std::chrono::milliseconds slowest{0};
  const auto end = Clock::now() + 8s;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    const std::string status = scrape(ep->port(), 2000ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "scrape " << scrapes << " after " << took.count() << " ms";
    EXPECT_LT(took, 2000ms);
    slowest = std::max(slowest, took);
    ++scrapes;
    std::this_thread::sleep_for(250ms);
  }
  RecordProperty("slowest_scrape_ms", static_cast<int>(slowest.count()));
  RecordProperty("scrapes", scrapes);
  stop.store(true);
  for (auto& t : slow) t.join();
  EXPECT_EQ(slowlorisCut.load(), 2);
  // The server holds a bounded number of descriptors, not one per client.
  const long serverFds = openDescriptors() - baseFds - static_cast<long>(idle.size());
  EXPECT_LT(serverFds, 100);
  RecordProperty("server_descriptors", static_cast<int>(serverFds));
  for (int fd : idle) ::close(fd);
}

TEST(HttpServerTest, RoutesMethodsAndKeepAlive) {
  std::map<std::string, HttpHandler> routes;
  routes["/x"] = [](const HttpRequest& req) {
    HttpResponse r;
    r.body = "x:" + req.header("X-Probe");
    return r;
  };
  auto srv = HttpServer::Start("127.0.0.1", 0, routes);
  ASSERT_TRUE(srv) << srv.error().text();
  const int fd = connectTo((*srv)->port());
  ASSERT_GE(fd, 0);
  // Two requests on one connection, then an unknown path and a POST.
  ASSERT_TRUE(sendAll(fd,
                      "GET /x HTTP/1.1\r\nHost: h\r\nx-probe: one\r\n\r\n"
                      "GET /x HTTP/1.1\r\nHost: h\r\nX-Probe: two\r\n\r\n"
                      "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n"
                      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"));
  const std::string all = readUntilClosed(fd, 3s);
  ::close(fd);
  const std::size_t one = all.find("x:one");
  const std::size_t two = all.find("x:two");
  const std::size_t notFound = all.find("HTTP/1.1 404");
  const std::size_t notAllowed = all.find("HTTP/1.1 405");
  EXPECT_NE(one, std::string::npos) << all;
  EXPECT_LT(one, two);
  EXPECT_LT(two, notFound);
  EXPECT_LT(notFound, notAllowed);
  EXPECT_NE(notAllowed, std::string::npos) << all;
}

TEST(HttpServerTest, FullServerQueuesNewConnectionsUntilADeadlineFrees) {
  HttpServerLimits lim;
  lim.maxConnections = 2;
  lim.requestDeadline = 600ms;
  std::map<std::string, HttpHandler> routes;
  routes["/"] = [](const HttpRequest&) { return HttpResponse{200, "text/plain", "ok"}; };
  auto srv = HttpServer::Start("127.0.0.1", 0, routes, lim);
  ASSERT_TRUE(srv) << srv.error().text();
  const int port = (*srv)->port();
  // Both slots hold a request under way: none is idle, so none is given up.
  int busy[2];
  for (int& fd : busy) {
    fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  const int fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const std::string answer = readUntilClosed(fd, 3s);
  const auto waited = Clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Served once the deadline ended the two slow requests, not before.
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 2s);
  for (int b : busy) {
    EXPECT_EQ(readUntilClosed(b, 1s), "");
    ::close(b);
  }
}

TEST(HttpServerTest, FullServerGivesUpTheIdleConnectionNotTheBusyOne) {
  HttpServerLimits lim;
  lim.maxConnections = 2;
  std::map<std::string, HttpHandler> routes;
  routes["/"] = [](const HttpRequest&) { return HttpResponse{200, "text/plain", "ok"}; };
  auto srv = HttpServer::Start("127.0.0.1", 0, routes, lim);
  ASSERT_TRUE(srv) << srv.error().text();
  const int port = (*srv)->port();
  // One kept-alive connection, idle after its answer; one with a request under way.
  const int idle = connectTo(port);
  ASSERT_TRUE(sendAll(idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  char buf[4096];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  const int busy = connectTo(port);
  ASSERT_TRUE(sendAll(busy, "GET / HTTP/1.1\r\nHost: h\r\n"));
  std::this_thread::sleep_for(100ms);
  // A third is served at once: the idle one made room.
  const auto t0 = Clock::now();
  const int fd = connectTo(port);
  ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(readUntilClosed(fd, 2s).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_LT(Clock::now() - t0, 1s);
  ::close(fd);
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0) << "the idle connection was closed";
  // The busy one still gets its answer.
  ASSERT_TRUE(sendAll(busy, "Connection: close\r\n\r\n"));
  EXPECT_EQ(readUntilClosed(busy, 2s).rfind("HTTP/1.1 200", 0), 0u);
  ::close(idle);
  ::close(busy);
}

}  // namespace
}  // namespace bf::exporter
