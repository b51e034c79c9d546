// Runs the bf-aggr-listen test tool against the real senders.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "socket_helpers.h"
#include "support/child_process.h"
#include "transport/sender.h"

namespace bf::transport {
namespace {

using namespace std::chrono_literals;

const std::string kTool = std::string(BF_BINARY_DIR) + "/tools/bf-aggr-listen/bf-aggr-listen";

class ListenTool {
public:
  ListenTool(const std::string& dir, const std::vector<std::string>& args)
      : out_(dir + "/out.txt"), tool_(command(dir, args), out_, dir + "/err.txt") {
    const std::string ready = dir + "/ready";
    for (int i = 0; i < 500 && !std::ifstream(ready).good(); ++i) std::this_thread::sleep_for(10ms);
    std::getline(std::ifstream(ready), address_);
  }
  const std::string& address() const { return address_; }
  /// Stops the tool and returns its output lines.
  std::multiset<std::string> stop() {
    tool_.stop(SIGTERM);
    std::multiset<std::string> lines;
    std::ifstream in(out_);
    for (std::string l; std::getline(in, l);) lines.insert(l);
    return lines;
  }

private:
  static std::vector<std::string> command(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {kTool};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--ready-file");
    all.push_back(dir + "/ready");
    return all;
  }

  std::string out_;
  bf::testing::ChildProcess tool_;
  std::string address_;
};

Sample sample() {
  Sample s(42, Ts(1700000000));
  s.Add("host.queries.q.000000000000001f.tput", 3, MetricType::Count);
  s.Add("host.queries.q.000000000000001f.p99_latency_us", 150.5, MetricType::Count);
  s.Add("agents.x.total", 12, MetricType::Total);
  s.Add("t.lat", 1500000, MetricType::Timing);
  return s;
}

TEST(ListenTool, DecodesBothEncodingsOverUdpAndFramesOverAUnixSocket) {
  if (::access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "bf-aggr-listen not built";
  const std::multiset<std::string> binaryWant = {
      "42 1700000000 host.queries.q.000000000000001f.tput 3 c",
      "42 1700000000 host.queries.q.000000000000001f.p99_latency_us 150.5 c",
      "42 1700000000 agents.x.total 12 d",
      "42 1700000000 t.lat 1500000 t",
      "42 1700000000 agents.bf_pgsql_query.metrics_sent.count 4 c",
  };
  std::multiset<std::string> textWant;
  for (auto l : binaryWant) textWant.insert(l.replace(3, 10, "0"));  // text lines carry no time stamp

  for (const std::string mode : {"binary", "text", "unix"}) {
    SCOPED_TRACE(mode);
    testing::TempDir dir;
    const bool unix = mode == "unix";
    ListenTool tool(dir.path(), unix ? std::vector<std::string>{"--unix", dir.path() + "/agg.gob"}
                                     : std::vector<std::string>{"--udp", "127.0.0.1:0"});
    ASSERT_FALSE(tool.address().empty());
    Channel<Sample> q(4);
    ASSERT_TRUE(q.send(sample()));
    q.close();
    if (mode == "text") {
      SendTextToAggregator(q, nullptr, tool.address(), "bf-pgsql-query", {});
    } else {
      SendGobsToAggregator(q, nullptr, tool.address(), "bf-pgsql-query", {});
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tool.stop(), mode == "text" ? textWant : binaryWant);
  }
}

}  // namespace
}  // namespace bf::transport
