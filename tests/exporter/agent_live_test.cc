// The agent with its metrics endpoint, live on the loopback device beside a
// real PostgreSQL running pgbench, scraped every second by a real
// Prometheus. What Prometheus stores is checked against the server's own
// count of executions (pg_stat_statements), and the latency histogram
// against the exact 99th percentile of the events decoded from a tcpdump
// capture of the same traffic.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "exporter/statementtable.h"
#include "prometheus_server.h"
#include "support/pg_server.h"

extern char** environ;

namespace {

const std::string kBinDir = BF_BINARY_DIR;
const std::string kAgent = kBinDir + "/src/main/bf-pgsql-query";
const std::string kEventsTool = kBinDir + "/tools/bf-query-events/bf-query-events";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output sent to a file; killed on destruction.
class Child {
public:
  Child(const std::vector<std::string>& argv, const std::string& outPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  int waitExit() {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status_;
  }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

double percentile99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
  return v.at(std::max<std::size_t>(rank, 1) - 1);
}

TEST(AgentMetricsEndpointTest, PrometheusMatchesTheServerOnLivePgbench) {
  for (const std::string& why : std::vector<std::string>{bf::testing::PgServer::unavailableReason(), bf::testing::Tcpdump::unavailableReason(),
                                 bf::testing::PrometheusServer::unavailableReason()}) {
    if (!why.empty()) GTEST_SKIP() << why;
  }
  if (::access(kAgent.c_str(), X_OK) != 0 || ::access(kEventsTool.c_str(), X_OK) != 0) GTEST_SKIP() << "no agent";

  bf::testing::PgServer pg;
  ASSERT_TRUE(pg.start());
  const std::string env = pg.clientEnv() + " PGUSER=md5user PGPASSWORD=md5pass PGDATABASE=benchdb";
  auto init = bf::testing::runCommand(env + " pgbench -i -s 1 -q 2>&1");
  ASSERT_EQ(init.status, 0) << init.out;
  ASSERT_TRUE(pg.admin("SELECT pg_stat_statements_reset()"));

  char tmpl[] = "/tmp/bf-prom-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string port = std::to_string(pg.port());
  bf::testing::Tcpdump tcpdump;
  ASSERT_TRUE(tcpdump.start(dir + "/capture.pcap", "tcp port " + port));

  const int metricsPort = bf::testing::freeLoopbackPort();
  const std::string target = "127.0.0.1:" + std::to_string(metricsPort);
  Child agent({kAgent, "--capture-device=lo", "--binding=127.0.0.1:" + port, "--metrics-listen=" + target,
               "--dry-run", "--log-type=stderr", "--api-token=t", "--host-id=7", "--fetch-config=false",
               "--lock-dir=" + dir, "--config-file="},
              dir + "/agent.log");
  // Ready once its sniffer on lo reports.
  httplib::Client client("127.0.0.1", metricsPort);
  bool ready = false;
  for (int i = 0; i < 300 && !ready && agent.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = client.Get("/metrics");
    ready = r && r->body.find("bf_pgsql_query_capture_received_packets_total{device=\"lo\"}") != std::string::npos;
  }
  ASSERT_TRUE(ready) << readFile(dir + "/agent.log");

  bf::testing::PrometheusServer prom;
  ASSERT_TRUE(prom.start(target));

  auto bench = bf::testing::runCommand(env + " pgbench -n -c 2 -j 2 -t 400 -M simple 2>&1");
  ASSERT_EQ(bench.status, 0) << bench.out;
  auto want = pg.admin(
      "SELECT sum(calls) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = 'benchdb'");
  ASSERT_TRUE(want);
  const double executions = std::stod(*want);
  ASSERT_GT(executions, 2000);

  // Prometheus catches up within a few scrapes.
  bf::Result<double> calls = bf::Error("not scraped yet");
  for (int i = 0; i < 200 && (!calls || *calls != executions); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    calls = prom.scalar("sum(bf_pgsql_query_statement_calls_total{db=\"benchdb\"})");
  }
  ASSERT_TRUE(calls) << calls.error().text();
  EXPECT_EQ(*calls, executions) << readFile(dir + "/agent.log");
  auto drops = prom.scalar("bf_pgsql_query_dropped_events_total{consumer=\"metrics-endpoint\"}");
  ASSERT_TRUE(drops) << drops.error().text();
  EXPECT_EQ(*drops, 0);

  // promtool accepts a scrape of the live agent.
  {
    auto r = client.Get("/metrics");
    ASSERT_TRUE(r);
    std::ofstream(dir + "/scrape.txt") << r->body;
    auto check = bf::testing::runCommand("promtool check metrics < " + dir + "/scrape.txt 2>&1");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "");
  }

  // The top statement by calls, and its p99 as Prometheus estimates it.
  auto top = prom.query("topk(1, sum by (query_id) (bf_pgsql_query_statement_calls_total{db=\"benchdb\"}))");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  const std::string topId = (*top)[0]["metric"]["query_id"].get<std::string>();
  auto estimate = prom.scalar(
      "histogram_quantile(0.99, sum by (le) (bf_pgsql_query_statement_duration_seconds_bucket{query_id=\"" + topId +
      "\"}))");
  ASSERT_TRUE(estimate) << estimate.error().text();

  tcpdump.stop();
  Child events({kEventsTool, "--binding", "127.0.0.1:" + port, dir + "/capture.pcap"}, dir + "/events.jsonl");
  ASSERT_EQ(events.waitExit(), 0);
  std::vector<double> durations;
  std::istringstream in(readFile(dir + "/events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("query_id", "") != topId || j.value("cursor", false)) continue;
    durations.push_back(static_cast<double>(j.at("duration_us").get<std::int64_t>()) / 1e6);
  }
  ASSERT_GT(durations.size(), 100u);
  const double exact = percentile99(durations);
  const auto band = [](double s) { return bf::exporter::LatencyBand(static_cast<std::int64_t>(s * 1e9)); };
  const long diff = static_cast<long>(band(*estimate)) - static_cast<long>(band(exact));
  EXPECT_LE(std::labs(diff), 1) << "estimate " << *estimate << " exact " << exact;
  std::printf("executions: pg_stat_statements %.0f, Prometheus %.0f; top statement %s: p99 %.6f s estimated, %.6f s "
              "exact (%zu events)\n",
              executions, *calls, topId.c_str(), *estimate, exact, durations.size());

  std::system(("rm -rf '" + dir + "'").c_str());
}

// An address the agent cannot bind ends start-up with a fatal line naming it
// and exit code 1, before any capture is read.
TEST(AgentMetricsEndpointTest, BusyAddressEndsStartUp) {
  if (::access(kAgent.c_str(), X_OK) != 0) GTEST_SKIP() << "no agent";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  char tmpl[] = "/tmp/bf-prom-busy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Child agent({kAgent, "--dump-file=" + std::string(BF_TEST_DATA_DIR) + "/b1-pgbench-simple/capture.pcap",
               "--binding=127.0.0.1:54329", "--metrics-listen=" + address, "--dry-run", "--log-type=stderr",
               "--api-token=t", "--host-id=7", "--fetch-config=false", "--lock-dir=" + dir, "--config-file="},
              dir + "/agent.log");
  EXPECT_EQ(agent.waitExit(), 1);
  const std::string log = readFile(dir + "/agent.log");
  EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot listen on " + address), std::string::npos) << log;
  EXPECT_EQ(log.find("creating bf-pgsql-query sniffer agent"), std::string::npos) << log;
  ::close(fd);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
