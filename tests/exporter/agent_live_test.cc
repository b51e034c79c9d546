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

#include <regex>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "exporter/statementtable.h"
#include "prometheus_server.h"
#include "support/child_process.h"
#include "support/pg_server.h"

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

using Child = bf::testing::ChildProcess;

double percentile99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
  return v.at(std::max<std::size_t>(rank, 1) - 1);
}

// The agent live on lo for `bindings`, its metrics endpoint on 127.0.0.1 at
// `metricsPort`, in dry run (no API), its lock in `dir`; `extra` adds options.
std::vector<std::string> liveAgentArgs(const std::string& bindings, int metricsPort, const std::string& dir,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{kAgent, "--capture-device=lo", "--binding=" + bindings,
                                "--metrics-listen=127.0.0.1:" + std::to_string(metricsPort)};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const char* a : {"--dry-run", "--log-type=stderr", "--api-token=t", "--host-id=7", "--fetch-config=false",
                        "--config-file="})
    args.emplace_back(a);
  args.push_back("--lock-dir=" + dir);
  return args;
}

// Waits (at most 30 s) until the agent's sniffer on lo shows on its endpoint.
bool capturing(httplib::Client& client, Child& agent) {
  for (int i = 0; i < 300 && agent.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = client.Get("/metrics");
    if (r && r->body.find("bf_pgsql_query_capture_received_packets_total{device=\"lo\"}") != std::string::npos)
      return true;
  }
  return false;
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
  Child agent(liveAgentArgs("127.0.0.1:" + port, metricsPort, dir), dir + "/agent.log");
  httplib::Client client("127.0.0.1", metricsPort);
  ASSERT_TRUE(capturing(client, agent)) << readFile(dir + "/agent.log");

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

// A kB figure of /proc/PID/status ("VmRSS", "VmHWM"), in bytes.
std::int64_t procStatusBytes(pid_t pid, const std::string& field) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The sum of the samples in a scrape whose lines start with `prefix` and
// hold `part`.
double scrapedSum(const std::string& body, const std::string& prefix, const std::string& part = "") {
  double sum = 0;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) {
      sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return sum;
}

// A server port that reads and throws away whatever its clients send.
class SinkServer {
public:
  SinkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 128) != 0) return;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        readers_.emplace_back([c] {
          std::vector<char> buf(1 << 16);
          while (::read(c, buf.data(), buf.size()) > 0) {
          }
          ::close(c);
        });
      }
    });
  }
  ~SinkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : readers_) t.join();
  }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
};

// 60 clients each leave a 20 MB query unfinished: without a process-wide
// bound the agent would hold 1.2 GB of their payload. With
// stream-memory-limit at 128 MiB its memory stays under the bound plus a
// small constant, the drops show in its health metrics, and a pgbench load
// run while they are held open is counted in full. (The 1.2 GB are sent
// before the load: sent during it, they overrun the capture buffer on a
// busy machine, and what would be lost is the load's own segments.)
TEST(AgentMetricsEndpointTest, StreamMemoryBoundHoldsBesidePgbench) {
  if (const std::string why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback device needs root";
  if (::access(kAgent.c_str(), X_OK) != 0) GTEST_SKIP() << "no agent";
  constexpr std::int64_t kLimit = std::int64_t{128} << 20;
  constexpr std::int64_t kSlack = std::int64_t{96} << 20;  // capture ring, decoder, tables, allocator
  constexpr int kClients = 60;
  constexpr std::size_t kMessage = 20u << 20;

  bf::testing::PgServer pg;
  ASSERT_TRUE(pg.start());
  const std::string env = pg.clientEnv() + " PGUSER=md5user PGPASSWORD=md5pass PGDATABASE=benchdb";
  auto init = bf::testing::runCommand(env + " pgbench -i -s 1 -q 2>&1");
  ASSERT_EQ(init.status, 0) << init.out;
  ASSERT_TRUE(pg.admin("SELECT pg_stat_statements_reset()"));
  SinkServer sink;
  ASSERT_NE(sink.port(), 0);

  char tmpl[] = "/tmp/bf-streammem-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int metricsPort = bf::testing::freeLoopbackPort();
  Child agent(liveAgentArgs("127.0.0.1:" + std::to_string(pg.port()) + ",127.0.0.1:" + std::to_string(sink.port()),
                            metricsPort, dir, {"--stream-memory-limit=" + std::to_string(kLimit)}),
              dir + "/agent.log");
  httplib::Client client("127.0.0.1", metricsPort);
  const auto scrape = [&]() -> std::string {
    auto r = client.Get("/metrics");
    return r ? r->body : "";
  };
  ASSERT_TRUE(capturing(client, agent)) << readFile(dir + "/agent.log");
  const std::int64_t rssAtStart = procStatusBytes(agent.pid(), "VmRSS");

  // Each client: a start-up message, then a simple query whose length says
  // 20 MB and a little more, of which 20 MB are sent; held open.
  std::vector<int> clients;
  std::string message;
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) message += static_cast<char>((v >> s) & 0xff);
  };
  const std::string params = std::string("user\0held\0database\0benchdb\0\0", 30);
  be32(static_cast<std::uint32_t>(8 + params.size()));
  be32(196608);
  message += params;
  message += 'Q';
  be32(static_cast<std::uint32_t>(kMessage + 1024));
  message += "select '";
  message.resize(message.size() + kMessage - 8, 'x');
  for (int i = 0; i < kClients; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(sink.port()));
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    clients.push_back(c);
    // At about 100 MB/s, which the capture keeps up with on a busy machine:
    // the bound is to be reached by payload the agent saw.
    for (std::size_t sent = 0; sent < message.size();) {
      const std::size_t chunk = std::min<std::size_t>(message.size() - sent, 1u << 20);
      const ssize_t n = ::send(c, message.data() + sent, chunk, 0);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The load runs while the 60 are held open, their buffers at the bound.
  const auto bench = bf::testing::runCommand(env + " pgbench -n -c 2 -j 2 -t 1000 -M simple 2>&1");
  ASSERT_EQ(bench.status, 0) << bench.out;

  auto want = pg.admin(
      "SELECT sum(calls) FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = 'benchdb'");
  ASSERT_TRUE(want);
  const double executions = std::stod(*want);
  ASSERT_GT(executions, 5000);
  double calls = 0, drops = 0, captureDrops = 0;
  for (int i = 0; i < 600 && calls != executions; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string body = scrape();
    calls = scrapedSum(body, "bf_pgsql_query_statement_calls_total{", "db=\"benchdb\"");
    drops = scrapedSum(body, "bf_pgsql_query_stream_memory_drops_total");
    captureDrops = scrapedSum(body, "bf_pgsql_query_capture_dropped_packets_total");
  }
  const std::int64_t peak = procStatusBytes(agent.pid(), "VmHWM");
  for (const int c : clients) ::close(c);
  const std::string log = readFile(dir + "/agent.log");

  EXPECT_EQ(calls, executions) << log;
  EXPECT_GT(drops, 0) << log;
  EXPECT_NE(log.find("buffered payload over stream-memory-limit (" + std::to_string(kLimit) + " bytes)"),
            std::string::npos)
      << log;
  EXPECT_LT(peak, rssAtStart + kLimit + kSlack) << "peak " << peak << ", at start " << rssAtStart;
  std::printf("agent memory: %.1f MiB at start, %.1f MiB at peak (bound %lld MiB); %.0f drops; %.0f of %.0f "
              "statements counted; %.0f packets dropped by the capture\n",
              static_cast<double>(rssAtStart) / (1 << 20), static_cast<double>(peak) / (1 << 20),
              static_cast<long long>(kLimit >> 20), drops, calls, executions, captureDrops);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A transaction left idle live: while the client sleeps in it, the agent's
// once-a-second check logs the warning with its client and application and
// the endpoint shows it as the longest idle one; when it commits, it is
// counted with its idle time.
TEST(AgentMetricsEndpointTest, IdleInTransactionWarnedWhileItLasts) {
  if (const std::string why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback device needs root";
  if (::access(kAgent.c_str(), X_OK) != 0) GTEST_SKIP() << "no agent";
  if (bf::testing::runCommand("/usr/bin/python3 -c 'import psycopg' 2>/dev/null").status != 0)
    GTEST_SKIP() << "no psycopg";
  bf::testing::PgServer pg;
  ASSERT_TRUE(pg.start());
  char tmpl[] = "/tmp/bf-idletx-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const int metricsPort = bf::testing::freeLoopbackPort();
  Child agent(liveAgentArgs("127.0.0.1:" + std::to_string(pg.port()), metricsPort, dir,
                            {"--idle-in-transaction-warn=2s"}),
              dir + "/agent.log");
  httplib::Client client("127.0.0.1", metricsPort);
  const auto scrape = [&]() -> std::string {
    auto r = client.Get("/metrics");
    return r ? r->body : "";
  };
  ASSERT_TRUE(capturing(client, agent)) << readFile(dir + "/agent.log");

  std::ofstream(dir + "/idle.py") << R"PY(
import sys, time, psycopg
conn = psycopg.connect(host="127.0.0.1", port=int(sys.argv[1]), user="trustuser", dbname="corpus",
                       application_name="tx-live-idle")
cur = conn.cursor()
cur.execute("SELECT 1")
print(conn.info.backend_pid, flush=True)
time.sleep(6)
cur.execute("SELECT 2")
conn.commit()
conn.close()
)PY";
  Child py({"/usr/bin/python3", dir + "/idle.py", std::to_string(pg.port())}, dir + "/py.out");
  // The warning comes while the client still sleeps.
  std::string log;
  for (int i = 0; i < 50 && py.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = readFile(dir + "/agent.log");
    if (log.find("connection idle in transaction") != std::string::npos) break;
  }
  ASSERT_TRUE(py.running()) << "the client ended before the warning\n" << log;
  const std::string body = scrape();
  EXPECT_EQ(scrapedSum(body, "bf_pgsql_query_open_transactions"), 1) << body;
  EXPECT_NE(body.find("bf_pgsql_query_longest_idle_in_transaction_seconds{client=\"127.0.0.1:"), std::string::npos);
  EXPECT_NE(body.find("app=\"tx-live-idle\"}"), std::string::npos) << body;
  EXPECT_GE(scrapedSum(body, "bf_pgsql_query_longest_idle_in_transaction_seconds"), 2.0);
  EXPECT_EQ(py.waitExit(30), 0);
  const std::regex warning(R"(connection idle in transaction for [0-9.]+s: client 127\.0\.0\.1:[0-9]+ application "tx-live-idle" user "trustuser" database "corpus", last statement: SELECT 1)");
  EXPECT_TRUE(std::regex_search(log, warning)) << log;

  double committed = 0;
  std::string after;
  for (int i = 0; i < 100 && committed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = scrape();
    committed = scrapedSum(after, "bf_pgsql_query_transactions_total{", "app=\"tx-live-idle\",outcome=\"commit\"");
  }
  EXPECT_EQ(committed, 1) << after;
  EXPECT_EQ(scrapedSum(after, "bf_pgsql_query_idle_in_transaction_warnings_total"), 1);
  // Its idle time: the 6 s of sleep, in the 5 to 10 s bucket.
  EXPECT_GE(scrapedSum(after, "bf_pgsql_query_transaction_idle_in_transaction_seconds_sum{", "app=\"tx-live-idle\""),
            5.9);
  const std::string agentLog = readFile(dir + "/agent.log");
  std::size_t warnings = 0;
  for (std::size_t at = agentLog.find("connection idle in transaction"); at != std::string::npos;
       at = agentLog.find("connection idle in transaction", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << agentLog;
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
