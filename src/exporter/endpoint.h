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

#include "analytics/transaction_metrics.h"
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

/// What the endpoint shows beside the statements.
struct EndpointInfo {
  Duration minSeriesAge = kDefaultMinSeriesAge;  ///< metrics-min-series-age
  std::string version;                           ///< for bf_pgsql_query_build_info
  StatementTable::Clock clock;                   ///< the statement table's (tests)
};

class MetricsEndpoint {
public:
  /// Binds `address` and starts serving on a thread of its own: GET /metrics,
  /// and a page at / that links to it. Fails with a text naming the address
  /// when it cannot be bound.
  static Result<std::unique_ptr<MetricsEndpoint>> Start(const ListenAddress& address, std::size_t maxQueries,
                                                         const EndpointInfo& info = {});
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  /// The bound port (the system's choice when 0 was asked for).
  int port() const { return port_; }
  HealthRegistry& health() { return health_; }

  /// The consumer task: accounts every event of `events` until it is closed.
  void Consume(query::EventSpanQueue& events);
  /// Accounts one event (the consumer's step).
  void account(query::QueryEvent& ev);

  /// The body and content type of a scrape with this Accept header.
  std::string render(std::string_view accept, std::string* contentType);

  /// Transaction metrics to show beside the statements.
  void setTransactions(std::shared_ptr<const analytics::TransactionMetrics> tx) {
    std::lock_guard lock(mu_);
    transactions_ = std::move(tx);
  }

  /// Stops serving; scrapes in progress finish first.
  void Stop();

private:
  MetricsEndpoint(std::size_t maxQueries, const EndpointInfo& info);
  static void appendTransactionFamilies(const analytics::TransactionMetrics& tx, ExpositionFormat f,
                                        std::string& out);
  /// The paths served and their handlers.
  std::map<std::string, HttpHandler> routes();

  std::mutex mu_;
  StatementTable table_;  // guarded by mu_
  HealthRegistry health_;
  std::string version_;
  std::shared_ptr<const analytics::TransactionMetrics> transactions_;  // guarded by mu_
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

}  // namespace bf::exporter
