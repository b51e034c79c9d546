#include "exporter/endpoint.h"

#include <deque>

#include "common/format.h"
#include "exporter/transaction_families.h"

namespace bf::exporter {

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

std::map<std::string, HttpHandler> MetricsEndpoint::routes() {
  std::map<std::string, HttpHandler> r;
  r["/metrics"] = [this](const HttpRequest& req) {
    HttpResponse res;
    res.body = render(req.header("Accept"), &res.contentType);
    return res;
  };
  // What a browser pointed at the endpoint sees.
  r["/"] = [](const HttpRequest&) {
    HttpResponse res;
    res.contentType = "text/html; charset=utf-8";
    res.body =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>bf-pgsql-query</title></head>\n"
        "<body><h1>bf-pgsql-query</h1>\n"
        "<p>Per-statement metrics of the PostgreSQL traffic this agent watches.</p>\n"
        "<p><a href=\"/metrics\">Metrics</a></p>\n"
        "</body></html>\n";
    return res;
  };
  return r;
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(const ListenAddress& address,
                                                                std::size_t maxQueries, const EndpointInfo& info) {
  std::unique_ptr<MetricsEndpoint> e(new MetricsEndpoint(maxQueries, info));
  auto server = HttpServer::Start(address.host, address.port, e->routes());
  if (!server) return server.error();
  e->server_ = std::move(*server);
  e->port_ = e->server_->port();
  return e;
}

void MetricsEndpoint::Stop() {
  if (server_) server_->Stop();
}

void MetricsEndpoint::Consume(query::EventSpanQueue& events) {
  // A batch of events at a time, accounted under one lock: one wake-up and
  // one lock round trip per batch.
  std::vector<query::EventSpan> batch;
  while (events.recvBatch(batch)) {
    {
      std::lock_guard lock(mu_);
      for (const auto& span : batch) {
        for (const auto& e : span) table_.add(*e);
      }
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
  std::shared_ptr<const analytics::TransactionMetrics> tx;
  {
    std::lock_guard lock(mu_);
    tx = transactions_;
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
  if (tx) appendTransactionFamilies(*tx, f, out);
  if (contentType != nullptr) *contentType = std::string(ContentType(f));
  return out;
}

void MetricsEndpoint::appendTransactionFamilies(const analytics::TransactionMetrics& tx, ExpositionFormat f,
                                                std::string& out) {
  // Before the end marker of OpenMetrics.
  constexpr std::string_view kEof = "# EOF\n";
  const bool om = f == ExpositionFormat::OpenMetrics && out.ends_with(kEof);
  if (om) out.resize(out.size() - kEof.size());
  WriteTransactionFamilies(f, tx.snapshot(), out);
  if (om) out += kEof;
}

}  // namespace bf::exporter
