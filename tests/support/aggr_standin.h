#pragma once

// AggregatorStandIn: bf-aggr-listen on a Unix-domain socket, as the agent's
// aggregator, with the points it received.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_standin.h"

namespace bf::testing {

/// One received point: "host ts name value type".
struct AggrPoint {
  std::uint64_t host = 0;
  std::uint32_t ts = 0;
  std::string name;
  double value = 0;
  char type = 0;
};

/// The aggregator listener tool on a socket in its own directory; a Unix
/// socket is reached from every network namespace of the machine.
class AggregatorStandIn {
public:
  AggregatorStandIn() {
    const std::string tool = std::string(BF_BINARY_DIR) + "/tools/bf-aggr-listen/bf-aggr-listen";
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{tool, "--unix", dir_.file("aggr.sock"), "--ready-file", dir_.file("ready")},
        dir_.file("received.txt"));
    if (waitForFile(dir_.file("ready"))) {
      for (int i = 0; i < 100 && uri_.empty(); ++i) {
        uri_ = slurp(dir_.file("ready"));
        while (!uri_.empty() && (uri_.back() == '\n' || uri_.back() == ' ')) uri_.pop_back();
        if (uri_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  /// The --aggr-uri value; empty when the listener did not start.
  const std::string& uri() const { return uri_; }

  /// Every point so far, once the output has been quiet for `quiet`.
  std::vector<AggrPoint> points(std::chrono::milliseconds quiet = std::chrono::milliseconds(400)) const {
    const std::string path = dir_.file("received.txt");
    std::uintmax_t last = ~std::uintmax_t{0};
    for (;;) {
      std::error_code ec;
      const auto now = std::filesystem::file_size(path, ec);
      if (now == last) break;
      last = now;
      std::this_thread::sleep_for(quiet);
    }
    std::vector<AggrPoint> out;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);) {
      AggrPoint p;
      std::istringstream ls(line);
      if (ls >> p.host >> p.ts >> p.name >> p.value >> p.type) out.push_back(p);
    }
    return out;
  }

  /// The last value of every name.
  std::map<std::string, double> last() const {
    std::map<std::string, double> out;
    for (const auto& p : points()) out[p.name] = p.value;
    return out;
  }

private:
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string uri_;
};

}  // namespace bf::testing
