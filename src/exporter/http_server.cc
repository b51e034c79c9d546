#include "exporter/http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "common/format.h"

// libmicrohttpd parses HTTP and bounds what one connection may hold in
// memory. What it does not do is decide which connection to give up when all
// are taken, nor end a request that trickles in below its inactivity timeout:
// so the server owns the listening socket, hands accepted connections to the
// library (external polling, one thread) and ends connections itself by
// shutting their sockets down between the library's runs, on the same thread,
// so that no descriptor can be closed and reused under it.

namespace bf::exporter {

using Clock = std::chrono::steady_clock;

namespace {

// The request under way on a connection (one at a time).
struct RequestCtx {
  bool started = false;
  bool answered = false;
  std::size_t bodyBytes = 0;
};

}  // namespace

struct HttpServer::Conn {
  enum class State { Fresh, Request, Responding, Idle };
  int fd = -1;
  State state = State::Fresh;
  Clock::time_point since;         // when the state began
  Clock::time_point requestStart;  // when the request under way began
  bool closing = false;            // shut down, waiting for the library to close it
  // Kept in the connection rather than allocated per request: the library
  // reports the end only of requests whose headers it completed.
  RequestCtx request;
};

struct HttpServer::Impl {
  HttpServerLimits limits;
  std::map<std::string, HttpHandler> routes;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  int epollFd = -1;
  int stopFd = -1;
  bool listenArmed = false;
  std::list<Conn*> conns;  // in order of acceptance

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    for (int fd : {listenFd, epollFd, stopFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::size_t live() const {
    return static_cast<std::size_t>(
        std::count_if(conns.begin(), conns.end(), [](const Conn* c) { return !c->closing; }));
  }

  void shut(Conn* c) {
    if (c->closing) return;
    c->closing = true;
    ::shutdown(c->fd, SHUT_RDWR);
  }

  /// The idle connection (fresh or kept alive, no request under way) that has
  /// waited longest, or none.
  Conn* oldestIdle() {
    Conn* best = nullptr;
    for (Conn* c : conns) {
      if (c->closing || (c->state != Conn::State::Fresh && c->state != Conn::State::Idle)) continue;
      if (best == nullptr || c->since < best->since) best = c;
    }
    return best;
  }

  bool canAccept() { return live() < limits.maxConnections || oldestIdle() != nullptr; }

  void armListen(bool on) {
    if (on == listenArmed) return;
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0U;
    ev.data.fd = listenFd;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &ev);
    listenArmed = on;
  }

  void acceptSome() {
    // A few at a time, so that requests already accepted are read between
    // bursts of new connections.
    for (int i = 0; i < 8 && canAccept(); ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (live() >= limits.maxConnections) {
        if (Conn* victim = oldestIdle()) shut(victim);
      }
      // On failure the library has closed the socket.
      (void)MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&addr), len);
    }
  }

  void sweep() {
    const auto now = Clock::now();
    for (Conn* c : conns) {
      if (c->closing) continue;
      bool late = false;
      switch (c->state) {
        case Conn::State::Fresh:
        case Conn::State::Request:
          late = now - c->requestStart > limits.requestDeadline;
          break;
        case Conn::State::Responding:
          late = now - c->since > limits.responseDeadline;
          break;
        case Conn::State::Idle:
          late = now - c->since > limits.idleTimeout;
          break;
      }
      if (late || (c->state != Conn::State::Responding && peerClosed(c->fd))) shut(c);
    }
  }

  // A client that has closed its side sends no further request: the library
  // notices that only when it next reads, so a kept-alive or unfinished
  // connection would hold its slot until its deadline.
  static bool peerClosed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    // Bytes before the end are still the library's to read.
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
  }

  static Conn* connOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Conn;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info != nullptr ? info->connect_fd : -1;
      c->since = c->requestStart = Clock::now();
      self->conns.push_back(c);
      *socketContext = c;
      return;
    }
    auto* c = static_cast<Conn*>(*socketContext);
    if (c == nullptr) return;
    self->conns.remove(c);
    delete c;
    *socketContext = nullptr;
  }

  // Called once the request line is in: the request begins.
  static void* onRequestLine(void* /*cls*/, const char* /*uri*/, MHD_Connection* connection) {
    Conn* c = connOf(connection);
    if (c == nullptr) return nullptr;
    const auto now = Clock::now();
    if (c->state != Conn::State::Fresh) c->requestStart = now;
    c->state = Conn::State::Request;
    c->since = now;
    c->request = RequestCtx{};
    return &c->request;
  }

  static void onCompleted(void* /*cls*/, MHD_Connection* connection, void** reqCtx,
                          MHD_RequestTerminationCode /*code*/) {
    *reqCtx = nullptr;
    if (Conn* c = connOf(connection)) {
      c->state = Conn::State::Idle;
      c->since = Clock::now();
    }
  }

  static MHD_Result respond(MHD_Connection* connection, const HttpResponse& r, bool close) {
    if (Conn* c = connOf(connection)) {
      c->state = Conn::State::Responding;
      c->since = Clock::now();
    }
    auto* body = new std::string(r.body);
    MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
    if (resp == nullptr) {
      delete body;
      return MHD_NO;
    }
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    if (close) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ret = MHD_queue_response(connection, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ret;
  }

  static HttpResponse plain(int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* /*version*/, const char* /*upload*/, std::size_t* uploadSize,
                              void** reqCtx) {
    auto* self = static_cast<Impl*>(cls);
    auto* ctx = static_cast<RequestCtx*>(*reqCtx);
    if (ctx == nullptr) return MHD_NO;
    if (!ctx->started) {
      // The headers are complete; a body may follow, under the same deadline.
      ctx->started = true;
      const int headers = MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
      if (headers < 0 || static_cast<std::size_t>(headers) > self->limits.maxHeaders) {
        ctx->answered = true;
        return respond(connection, plain(431, "Request Header Fields Too Large"), true);
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      ctx->bodyBytes += *uploadSize;
      *uploadSize = 0;
      if (ctx->bodyBytes > self->limits.maxBody && !ctx->answered) {
        ctx->answered = true;
        return respond(connection, plain(413, "Content Too Large"), true);
      }
      return MHD_YES;
    }
    if (ctx->answered) return MHD_YES;
    ctx->answered = true;
    const std::string m = method != nullptr ? method : "";
    if (m != "GET" && m != "HEAD") return respond(connection, plain(405, "Method Not Allowed"), false);
    std::string path = url != nullptr ? url : "";
    const auto route = self->routes.find(path);
    if (route == self->routes.end()) return respond(connection, plain(404, "Not Found"), false);
    HttpRequest req;
    req.method = m;
    req.path = std::move(path);
    req.header = [connection](std::string_view name) {
      const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
      return std::string(v != nullptr ? v : "");
    };
    return respond(connection, route->second(req), false);
  }
};

namespace {

Result<int> listenOn(const std::string& host, int port, int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string portText = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) return Error(format("metrics-listen: cannot listen on %s:%d: %s", host, port, ::gai_strerror(rc)));
  int err = 0;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second agent share the port
    // (and half the scrapes) instead of failing to bind.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) break;
    err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return Error(format("metrics-listen: cannot listen on %s:%d: %s", host, port,
                        err != 0 ? std::strerror(err) : "address not usable"));
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const std::string& host, int port,
                                                     std::map<std::string, HttpHandler> routes,
                                                     const HttpServerLimits& limits) {
  std::unique_ptr<HttpServer> s(new HttpServer);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.limits = limits;
  im.routes = std::move(routes);
  auto fd = listenOn(host, port, limits.listenBacklog);
  if (!fd) return fd.error();
  im.listenFd = *fd;
  s->port_ = boundPort(im.listenFd);

  const unsigned idleSeconds =
      static_cast<unsigned>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(limits.idleTimeout).count()));
  im.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &Impl::onRequest, &im,
      // Connections being shut down still count until the library has closed
      // them: the library's own bound only backs up ours.
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(2 * limits.maxConnections + 8),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.requestMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &im,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &im,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, &im,
      MHD_OPTION_END);
  if (im.daemon == nullptr) return Error("metrics endpoint: cannot start the HTTP server");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(im.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  im.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  im.stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (info == nullptr || im.epollFd < 0 || im.stopFd < 0) return Error("metrics endpoint: cannot start the HTTP server");
  for (int f : {info->epoll_fd, im.stopFd, im.listenFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = f;
    ::epoll_ctl(im.epollFd, EPOLL_CTL_ADD, f, &ev);
  }
  im.listenArmed = true;
  s->thread_ = std::thread([srv = s.get()] { srv->loop(); });
  return s;
}

void HttpServer::loop() {
  Impl& im = *impl_;
  for (;;) {
    // Wake at least four times a second to enforce the deadlines.
    int timeoutMs = 250;
    MHD_UNSIGNED_LONG_LONG mhdTimeout = 0;
    if (MHD_get_timeout(im.daemon, &mhdTimeout) == MHD_YES) timeoutMs = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhdTimeout, 250));
    epoll_event events[4];
    const int n = ::epoll_wait(im.epollFd, events, 4, timeoutMs);
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == im.stopFd) return;
      if (events[i].data.fd == im.listenFd) accept = true;
    }
    if (accept) im.acceptSome();
    MHD_run(im.daemon);
    im.sweep();
    im.armListen(im.canAccept());
  }
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(impl_->stopFd, &one, sizeof one);
  thread_.join();
  impl_.reset();
}

HttpServer::~HttpServer() {
  Stop();
}

}  // namespace bf::exporter
