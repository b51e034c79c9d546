/*
 * Runs Prometheus as a child process in a scratch directory and talks to it over its HTTP API.
 * start() writes the configuration, launches the process and polls until it is ready; the queries
 * use the port chosen there, so they need a successful start() first. stop() ends the process and
 * deletes the directory, and the destructor calls it too.
 */
#include "prometheus_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/pg_server.h"

namespace bf::testing {

std::string PrometheusServer::unavailableReason() {
  return ::access("/usr/bin/prometheus", X_OK) == 0 ? "" : "prometheus is not installed";
}

PrometheusServer::~PrometheusServer() {
  stop();
}

// On a late failure dir_ and process_ may stay set, which leaves the cleanup to stop().
Status PrometheusServer::start(const std::string& target) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/bf-prom-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
  dir_ = tmpl;
  port_ = freeLoopbackPort();
  {
    // Scoped so that the file is flushed and closed before the child reads it.
    std::ofstream cfg(dir_ + "/prometheus.yml");
    // Prometheus refuses a timeout longer than the interval, so the two must change together.
    cfg << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: bf\n    static_configs:\n      - targets: ['" << target << "']\n";
  }
  const std::vector<std::string> argv = {"/usr/bin/prometheus",
                                         "--config.file=" + dir_ + "/prometheus.yml",
                                         "--storage.tsdb.path=" + dir_ + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--log.level=warn"};
  const std::string log = dir_ + "/prometheus.log";
  process_ = std::make_unique<ChildProcess>(argv, log);
  if (process_->pid() <= 0) {
    process_.reset();
    return Error("cannot start prometheus");
  }
  httplib::Client c("127.0.0.1", port_);
  // Waits up to 300 x 100 ms = 30 s; a refused connection just means not ready yet.
  for (int i = 0; i < 300; ++i) {
    if (auto r = c.Get("/-/ready"); r && r->status == 200) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error("prometheus did not become ready; see " + log);
}

// The process goes first because it writes into the directory. Both members are cleared, so a
// second call does nothing.
void PrometheusServer::stop() {
  if (process_) {
    process_->stop(SIGTERM);
    process_.reset();
  }
  if (!dir_.empty()) {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    dir_.clear();
  }
}

Result<nlohmann::json> PrometheusServer::query(const std::string& promql) const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/api/v1/query", httplib::Params{{"query", promql}});
  if (!r) return Error("query failed: " + httplib::to_string(r.error()));
  // With exceptions off, a malformed body gives a discarded value, which is returned as an error.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return Error("query " + promql + ": " + r->body);
  return j["data"]["result"];
}

Result<double> PrometheusServer::scalar(const std::string& promql) const {
  auto r = query(promql);
  if (!r) return r.error();
  // An empty result, as before the first scrape, is an error too, so callers can poll on it.
  if (r->size() != 1) return Error("expected one sample for " + promql + ", got " + r->dump());
  // A sample's value is a pair of timestamp and number, the number sent as a string.
  return std::stod((*r)[0]["value"][1].get<std::string>());
}

Result<std::pair<std::string, std::string>> PrometheusServer::targetHealth() const {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/api/v1/targets");
  if (!r) return Error("targets failed");
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return Error("bad targets answer");
  const auto& active = j["data"]["activeTargets"];
  if (active.empty()) return Error("no target");
  return std::make_pair(active[0].value("health", ""), active[0].value("lastError", ""));
}

}  // namespace bf::testing
