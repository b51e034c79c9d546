#pragma once

// A real Prometheus for tests: Debian's prometheus on 127.0.0.1 with a free
// port, its own storage directory and a 1-second scrape of one target.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "support/child_process.h"

namespace bf::testing {

class PrometheusServer {
public:
  /// Empty when prometheus can run here; otherwise why not (for GTEST_SKIP).
  static std::string unavailableReason();

  ~PrometheusServer();
  /// Starts scraping http://target/metrics every second; waits until ready.
  Status start(const std::string& target);
  void stop();

  /// An instant query through the HTTP API: the "result" array.
  Result<nlohmann::json> query(const std::string& promql) const;
  /// The value of a query answering one sample, or an error.
  Result<double> scalar(const std::string& promql) const;
  /// Health of the single target ("up", "down", "unknown") and its last error.
  Result<std::pair<std::string, std::string>> targetHealth() const;

private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace bf::testing
