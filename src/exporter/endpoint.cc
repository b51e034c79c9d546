#include "exporter/endpoint.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include <httplib.h>

#include "common/format.h"

namespace bf::exporter {

namespace {

// What a browser pointed at the endpoint sees.
constexpr const char* kLandingPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>bf-pgsql-query</title></head>\n"
    "<body><h1>bf-pgsql-query</h1>\n"
    "<p>Per-statement metrics of the PostgreSQL traffic this agent watches.</p>\n"
    "<p><a href=\"/metrics\">Metrics</a></p>\n"
    "</body></html>\n";

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto bad = [&] { return Error(format("invalid metrics-listen %q: want HOST:PORT", std::string(text))); };
  ListenAddress a;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    a.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    a.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    if (a.host.empty()) a.host = "0.0.0.0";
  }
  if (a.host.empty() || portText.empty() || portText.size() > 5) return bad();
  for (char c : portText) {
    if (c < '0' || c > '9') return bad();
  }
  a.port = std::stoi(std::string(portText));
  if (a.port > 65535) return bad();
  return a;
}

MetricsEndpoint::MetricsEndpoint(std::size_t maxQueries, const EndpointInfo& info)
    : table_(maxQueries, info.minSeriesAge, info.clock), version_(info.version) {}

MetricsEndpoint::~MetricsEndpoint() {
  Stop();
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(const ListenAddress& address,
                                                                std::size_t maxQueries, const EndpointInfo& info) {
  std::unique_ptr<MetricsEndpoint> e(new MetricsEndpoint(maxQueries, info));
  e->server_ = std::make_unique<httplib::Server>();
  httplib::Server& svr = *e->server_;
  // Scrapes are rare and short: two workers, so that one slow client cannot
  // hold the only one.
  svr.new_task_queue = [] { return new httplib::ThreadPool(2); };
  svr.set_keep_alive_max_count(1000);
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(10, 0);
  svr.set_payload_max_length(64 * 1024);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // agent share the port (and half the scrapes) instead of failing to bind.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  MetricsEndpoint* self = e.get();
  svr.Get("/metrics", [self](const httplib::Request& req, httplib::Response& res) {
    std::string type;
    std::string body = self->render(req.get_header_value("Accept"), &type);
    res.set_content(body, type);
  });
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kLandingPage, "text/html; charset=utf-8");
  });
  errno = 0;
  if (address.port == 0) {
    e->port_ = svr.bind_to_any_port(address.host);
    if (e->port_ < 0) e->port_ = 0;
  } else if (svr.bind_to_port(address.host, address.port)) {
    e->port_ = address.port;
  }
  if (e->port_ == 0) {
    const int err = errno;
    return Error(format("metrics-listen: cannot listen on %s:%d: %s", address.host, address.port,
                        err != 0 ? std::strerror(err) : "address not usable"));
  }
  e->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    self->listenerDone_.store(true);
  });
  return e;
}

void MetricsEndpoint::Stop() {
  if (!thread_.joinable()) return;
  // A stop asked before the listener entered its loop is not seen by it: ask
  // again until it has left.
  while (!listenerDone_.load()) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

void MetricsEndpoint::Consume(query::QueryEventQueue& events) {
  // Whatever queued up while one event was accounted is taken at once and
  // accounted under one lock: fewer wake-ups and lock round trips when
  // events come faster than one at a time.
  std::deque<query::QueryEventPtr> batch;
  while (auto ev = events.recv()) {
    (void)events.tryRecvAll(batch);
    {
      std::lock_guard lock(mu_);
      table_.add(**ev);
      for (const auto& e : batch) table_.add(*e);
    }
    batch.clear();
  }
}

void MetricsEndpoint::account(query::QueryEvent& ev) {
  std::lock_guard lock(mu_);
  table_.add(ev);
}

std::string MetricsEndpoint::render(std::string_view accept, std::string* contentType) {
  const ExpositionFormat f = NegotiateFormat(accept);
  StatementSnapshot snap;
  std::size_t limit = 0;
  {
    std::lock_guard lock(mu_);
    table_.snapshot(snap);
    limit = table_.capacity();
  }
  SortSeries(snap);
  AgentHealth health = health_.collect();
  health.version = version_;
  health.process = ReadProcessStats();
  std::string out;
  out.reserve(256 + snap.series.size() * 3000);
  WriteExposition(f, snap, limit, health, out);
  if (contentType != nullptr) *contentType = std::string(ContentType(f));
  return out;
}

}  // namespace bf::exporter
