// The agent process against the HTTPS API stand-in: the configuration fetch
// and report at start-up, its exit codes, and the API traffic metrics that
// reach the aggregator stand-in (bf-aggr-listen). The API token must not
// show in anything the agent writes.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/child_process.h"
#include "support/api_standin.h"

namespace bf::runtime {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::ChildProcess;
using bf::testing::ProcResult;
using bf::testing::runProcess;
using bf::testing::ScratchDir;

const std::string kBinary = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";
const std::string kListener = std::string(BF_BINARY_DIR) + "/tools/bf-aggr-listen/bf-aggr-listen";
const std::string kCapture = std::string(BF_TEST_DATA_DIR) + "/a-psql-simple/capture.pcap";
// Distinctive enough that finding it in any output can only mean the token leaked.
const std::string kToken = "tok-e2e-SECRET-7f3a";

class AgentApi : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(standIn_.port(), 0); }

  // Puts the program and its mode first, then the flags common to all runs, then the test's own.
  std::vector<std::string> agentArgs(std::vector<std::string> argv, const std::string& aggrUri,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> common{"--binding", "127.0.0.1:5999", "--host-id",  "1",           "--api-token",
                                    kToken,      "--log-type",     "stderr",     "--lock-dir",  dir_.path(),
                                    "--api-uri", standIn_.base(),  "--aggr-uri", aggrUri,       "--aggr-bin-proto=false"};
    argv.insert(argv.end(), common.begin(), common.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // A run on the capture file.
  ProcResult agent(std::vector<std::string> extra, const std::string& aggrUri = "127.0.0.1:9") {
    return runProcess(agentArgs({kBinary, "-config-file=", "--dump-file", kCapture}, aggrUri, extra), agentEnv(),
                      60);
  }

  static std::vector<std::string> agentEnv() {
    return {"__BF_SUPERVISOR=", "SSL_CERT_FILE=" + bf::testing::TestCertDir() + "/ca.pem"};
  }

  // The token may appear in one place only, the Authorization header. That header is checked first
  // and then erased, since otherwise the search of the dumped request would always find it.
  void expectNoToken(const ProcResult& r) {
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
    // Copies each request, because the header is erased from it below.
    for (auto req : standIn_.requests()) {
      EXPECT_EQ(req["headers"]["Authorization"], "Bearer " + kToken);
      req["headers"].erase("Authorization");
      EXPECT_EQ(req.dump().find(kToken), std::string::npos) << req.dump();
    }
  }

  ApiStandIn standIn_;
  ScratchDir dir_;
};

TEST_F(AgentApi, FetchesAndReportsConfigurationAndCountsItsTraffic) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback device needs root";
  // The shorter prefix also matches the "/config/current" path, so the more specific entry is
  // listed first.
  standIn_.script({{{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config/current"}, {"body", "{}"}},
                   {{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config"},
                    {"body", R"({"max-sample-length":"1000","dyn-sample-text":"true","max-conn":"77"})"}}});
  const std::string ready = dir_.file("ready");
  const std::string received = dir_.file("received.txt");
  // Port 0 lets the system pick a free port; the address really bound is read back from the ready
  // file.
  ChildProcess listener({kListener, "--udp", "127.0.0.1:0", "--ready-file", ready}, received);
  ASSERT_TRUE(bf::testing::waitForFile(ready));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Trailing line ends are stripped below, as they would otherwise become part of the --aggr-uri
  // value.
  std::string uri = bf::testing::slurp(ready);
  while (!uri.empty() && (uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();

  // A live run on the loopback device, interrupted once a traffic sample
  // has counted every request the stand-in has seen: however slow the run
  // (a sanitizer build, a loaded machine), no request is then in flight
  // across the last sample.
  const std::vector<std::string> argv =
      agentArgs({kBinary, "-config-file=", "--capture-device", "lo"}, uri, {"--max-conn", "50"});
  // exec makes the agent take the place of the shell, so the SIGINT sent later reaches the agent
  // itself. Arguments are wrapped in single quotes and so must not contain one.
  std::string command = "exec env";
  for (const auto& e : agentEnv()) command += " '" + e + "'";
  for (const auto& a : argv) command += " '" + a + "'";
  const std::string out = dir_.file("agent.out"), err = dir_.file("agent.err");
  ChildProcess run({"/bin/sh", "-c", command}, out, err);
  // Reads the whole received file anew and keeps the value of the last matching line; empty while
  // no sample has arrived.
  const auto lastSample = [&] {
    std::istringstream lines(bf::testing::slurp(received));
    std::string count;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string host, ts, name, value;
      f >> host >> ts >> name >> value;
      if (name == "agents.bf_pgsql_query.api.total.req_count") count = value;
    }
    return count;
  };
  // Counts requests without the shutdown event, as text so that it compares directly with
  // lastSample().
  const auto seen = [&] {
    std::size_t n = 0;
    for (const auto& q : standIn_.requests()) {
      if (q["body"].get<std::string>().find("Agent Shutdown") == std::string::npos) ++n;
    }
    return std::to_string(n);
  };
  bool caughtUp = false;
  // Waits up to 600 rounds of 100 ms, about a minute, and gives up early if the agent exits by
  // itself.
  for (int i = 0; i < 600 && !caughtUp && run.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The test against "0" keeps a sample of zero, taken before the first request, from passing as
    // caught up.
    caughtUp = seen() != "0" && lastSample() == seen();
  }
  ProcResult r;
  // The agent is stopped before its output is read, so the files also hold what it writes while
  // shutting down.
  r.exitCode = run.stop(SIGINT);
  r.out = bf::testing::slurp(out);
  r.err = bf::testing::slurp(err);
  ASSERT_TRUE(caughtUp) << "samples never counted the requests seen: " << lastSample() << " of " << seen() << "\n"
                        << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const auto reqs = standIn_.requests();
  // Guards the two index accesses below; the fetch must come first and the report second.
  ASSERT_GE(reqs.size(), 2u);
  const auto& get = reqs[0];
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], "/api/v2/hosts/1/agents/bf-pgsql-query/config");
  EXPECT_EQ(get["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(get["body"], "{}\n");
  const auto& put = reqs[1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/api/v2/hosts/1/agents/bf-pgsql-query/config/current");
  // The recorded body is a string that itself holds JSON, so it is parsed once more.
  const auto report = nlohmann::json::parse(put["body"].get<std::string>())["Elems"];
  EXPECT_EQ(report["max-sample-length"], (nlohmann::json{{"value", "1000"}, {"source", "api"}}));
  // The command line wins over the API; the API cannot switch dynamic sampling.
  EXPECT_EQ(report["max-conn"], (nlohmann::json{{"value", "50"}, {"source", "cmdline"}}));
  EXPECT_EQ(report["dyn-sample-text"], (nlohmann::json{{"value", "false"}}));
  // The report names the token's source but carries the word "secret" in place of its value.
  EXPECT_EQ(report["api-token"], (nlohmann::json{{"value", "secret"}, {"source", "cmdline"}, {"sensitive", true}}));
  expectNoToken(r);

  // The last API traffic sample counts every request the stand-in saw.
  std::istringstream lines(bf::testing::slurp(received));
  std::map<std::string, std::string> last;
  // Later lines overwrite earlier ones, leaving the newest value of each API metric, stored with
  // its type as in "3 d".
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string host, ts, name, value, type;
    f >> host >> ts >> name >> value >> type;
    if (name.rfind("agents.", 0) == 0 && name.find(".api.") != std::string::npos) last[name] = value + " " + type;
  }
  // Checked first because last[...] on a missing name would silently insert an empty string.
  ASSERT_TRUE(last.count("agents.bf_pgsql_query.api.total.req_count")) << bf::testing::slurp(received) << r.err;
  // The shutdown event goes out on the interrupt, after the last sample.
  std::uint64_t counted = 0, bytes = 0, hostBytes = 0;
  for (const auto& q : reqs) {
    if (q["body"].get<std::string>().find("Agent Shutdown") != std::string::npos) continue;
    ++counted;
    bytes += q["raw_length"].get<std::uint64_t>();
    if (q["path"].get<std::string>().rfind("/api/v2/hosts/", 0) == 0) hostBytes += q["raw_length"].get<std::uint64_t>();
  }
  EXPECT_EQ(last["agents.bf_pgsql_query.api.total.req_count"], std::to_string(counted) + " d");
  EXPECT_EQ(last["agents.bf_pgsql_query.api.total.bytes_sent"], std::to_string(bytes) + " d");
  EXPECT_EQ(last["agents.bf_pgsql_query.api.hosts.bytes_sent"], std::to_string(hostBytes) + " d");
}

// Runs the agent on the capture file once per case, so unlike the live test it needs no root.
TEST_F(AgentApi, StartUpFailuresAndDryRun) {
  struct Case {
    const char* name;
    nlohmann::json script;
    std::vector<std::string> args;
    // 7 covers both failed fetches, by HTTP status 500 or by an unreachable proxy; 4 is a proxy
    // scheme the agent does not know.
    int code;
    // A part of the expected stderr text, not the whole of it.
    const char* err;
    // An exact count: 0 shows that the run failed before reaching the API, and 1 that no report
    // followed the fetch.
    std::size_t requests;
  } cases[] = {
      {"fetch-fails",
       {{{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config"}, {"status", 500}}},
       {},
       7,
       "] failed to get config from the API: HTTP Status Code: 500 Internal Server Error [sending ",
       1},
      {"ftp-proxy", nlohmann::json::array(), {"--proxy-uri", "ftp://127.0.0.1:21"}, 4,
       "] bad proxy: unknown scheme ftp\n", 0},
      {"unreachable-socks", nlohmann::json::array(), {"--proxy-uri", "socks5://u:pw@127.0.0.1:1"}, 7,
       "failed to get config from the API: Get \"", 0},
      {"dry-run-only-reads", nlohmann::json::array(), {"--dry-run"}, 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_.clear();
    standIn_.script(c.script);
    auto r = agent(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(standIn_.requests().size(), c.requests);
    // The socks case passes a password inside the proxy address, and its error message must not
    // repeat it.
    EXPECT_EQ(r.err.find(":pw@"), std::string::npos);
    expectNoToken(r);
  }
}

}  // namespace
}  // namespace bf::runtime
