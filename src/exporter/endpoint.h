#pragma once

// The metrics endpoint: an HTTP server answering GET /metrics in the
// Prometheus text format or OpenMetrics, fed by its own consumer of the query
// event fan-out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <map>

#include "common/result.h"
#include "exporter/exposition.h"
#include "exporter/health.h"
#include "exporter/http_server.h"
#include "exporter/statementtable.h"
#include "query/query_event.h"

namespace bf::exporter {

/// A listening address given as HOST:PORT, [IPV6]:PORT or :PORT (every
/// IPv4 address).
struct ListenAddress {
  std::string host;
  int port = 0;
};
/// Parses `metrics-listen`; port 0 asks the system for a free one.
Result<ListenAddress> ParseListenAddress(std::string_view text);

class MetricsEndpoint {
public:
  /// Binds `address` and starts serving on a thread of its own. Fails with a
  /// text naming the address when it cannot be bound.
  static Result<std::unique_ptr<MetricsEndpoint>> Start(const ListenAddress& address, std::size_t maxQueries);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  /// The bound port (the system's choice when 0 was asked for).
  int port() const { return port_; }
  HealthRegistry& health() { return health_; }

  /// The consumer task: accounts every event of `events` until it is closed.
  void Consume(query::QueryEventQueue& events);
  /// Accounts one event (the consumer's step).
  void account(query::QueryEvent& ev);

  /// The body and content type of a scrape with this Accept header.
  std::string render(std::string_view accept, std::string* contentType);

  /// Stops serving; scrapes in progress finish first.
  void Stop();

private:
  explicit MetricsEndpoint(std::size_t maxQueries);
  /// The paths served and their handlers.
  std::map<std::string, HttpHandler> routes();

  std::mutex mu_;
  StatementTable table_;  // guarded by mu_
  HealthRegistry health_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

}  // namespace bf::exporter
