// The agent process against the HTTPS API stand-in: the configuration fetch
// and report at start-up, its exit codes, and the API traffic metrics that
// reach the aggregator stand-in (bf-aggr-listen). The API token must not
// show in anything the agent writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/child_process.h"
#include "support/api_standin.h"
#include "api/client.h"
#include "api/httptransport.h"
#include "common/format.h"
#include "pgsql/decoder.h"
#include "runtime/snifferagent.h"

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

  // Starts bf-aggr-listen on a free UDP port; returns its URI.
  std::string startListener(const std::string& received) {
    const std::string ready = dir_.file("ready");
    listener_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kListener, "--udp", "127.0.0.1:0", "--ready-file", ready}, received);
    EXPECT_TRUE(bf::testing::waitForFile(ready));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string uri = bf::testing::slurp(ready);
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();
    return uri;
  }

  // The agent started in the background with the stand-in's environment.
  std::unique_ptr<ChildProcess> startAgent(const std::vector<std::string>& argv, const std::string& out,
                                           const std::string& err) {
    std::string command = "exec env";
    for (const auto& e : agentEnv()) command += " '" + e + "'";
    for (const auto& a : argv) command += " '" + a + "'";
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command}, out, err);
  }

  // The configuration report the agent sent.
  nlohmann::json reportSent() {
    for (const auto& q : standIn_.requests()) {
      if (q["method"] == "PUT" && q["path"].get<std::string>().find("/config/current") != std::string::npos)
        return nlohmann::json::parse(q["body"].get<std::string>())["Elems"];
    }
    return nullptr;
  }

  ApiStandIn standIn_;
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> listener_;
};

TEST_F(AgentApi, FetchesAndReportsConfigurationAndCountsItsTraffic) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback device needs root";
  standIn_.script({{{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config/current"}, {"body", "{}"}},
                   {{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config"},
                    {"body", R"({"max-sample-length":"1000","dyn-sample-text":"true","max-conn":"77"})"}}});
  const std::string ready = dir_.file("ready");
  const std::string received = dir_.file("received.txt");
  ChildProcess listener({kListener, "--udp", "127.0.0.1:0", "--ready-file", ready}, received);
  ASSERT_TRUE(bf::testing::waitForFile(ready));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string uri = bf::testing::slurp(ready);
  while (!uri.empty() && (uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();

  // A live run on the loopback device, interrupted once a traffic sample
  // has counted every request the stand-in has seen: however slow the run
  // (a sanitizer build, a loaded machine), no request is then in flight
  // across the last sample.
  const std::vector<std::string> argv =
      agentArgs({kBinary, "-config-file=", "--capture-device", "lo"}, uri, {"--max-conn", "50"});
  std::string command = "exec env";
  for (const auto& e : agentEnv()) command += " '" + e + "'";
  for (const auto& a : argv) command += " '" + a + "'";
  const std::string out = dir_.file("agent.out"), err = dir_.file("agent.err");
  ChildProcess run({"/bin/sh", "-c", command}, out, err);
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
  const auto seen = [&] {
    std::size_t n = 0;
    for (const auto& q : standIn_.requests()) {
      if (q["body"].get<std::string>().find("Agent Shutdown") == std::string::npos) ++n;
    }
    return std::to_string(n);
  };
  // The start-up calls run beside capture: wait for the last of them too.
  const auto startupEventSeen = [&] {
    for (const auto& q : standIn_.requests()) {
      if (q["body"].get<std::string>().find("Agent Startup") != std::string::npos) return true;
    }
    return false;
  };
  bool caughtUp = false;
  for (int i = 0; i < 600 && !caughtUp && run.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    caughtUp = startupEventSeen() && lastSample() == seen();
  }
  ProcResult r;
  r.exitCode = run.stop(SIGINT);
  r.out = bf::testing::slurp(out);
  r.err = bf::testing::slurp(err);
  ASSERT_TRUE(caughtUp) << "samples never counted the requests seen: " << lastSample() << " of " << seen() << "\n"
                        << r.err;
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const auto reqs = standIn_.requests();
  ASSERT_GE(reqs.size(), 2u);
  const auto& get = reqs[0];
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["path"], "/api/v2/hosts/1/agents/bf-pgsql-query/config");
  EXPECT_EQ(get["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(get["body"], "{}\n");
  const auto& put = reqs[1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/api/v2/hosts/1/agents/bf-pgsql-query/config/current");
  const auto report = nlohmann::json::parse(put["body"].get<std::string>())["Elems"];
  EXPECT_EQ(report["max-sample-length"], (nlohmann::json{{"value", "1000"}, {"source", "api"}}));
  // The command line wins over the API; the API cannot switch dynamic sampling.
  EXPECT_EQ(report["max-conn"], (nlohmann::json{{"value", "50"}, {"source", "cmdline"}}));
  EXPECT_EQ(report["dyn-sample-text"], (nlohmann::json{{"value", "false"}}));
  EXPECT_EQ(report["api-token"], (nlohmann::json{{"value", "secret"}, {"source", "cmdline"}, {"sensitive", true}}));
  expectNoToken(r);

  // The last API traffic sample counts every request the stand-in saw.
  std::istringstream lines(bf::testing::slurp(received));
  std::map<std::string, std::string> last;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string host, ts, name, value, type;
    f >> host >> ts >> name >> value >> type;
    if (name.rfind("agents.", 0) == 0 && name.find(".api.") != std::string::npos) last[name] = value + " " + type;
  }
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

namespace bf::runtime {
namespace {

TEST_F(AgentApi, FetchedValuesOutsideTheirRangesOrSteeringPathsAreDropped) {
  // Every numeric option with a range, just outside it, and the options that
  // name paths, directories and listeners. Each is dropped with its warning;
  // the agent keeps the earlier value and still captures.
  const struct {
    const char* name;
    const char* value;
    const char* kept;
  } bad[] = {
      {"max-conn", "0", "8000"},
      {"capture-subsampling", "70", "0"},
      {"vlan-level", "1000000", "0"},
      {"vlan-id", "4096", "0"},
      {"capture-snaplen", "0", "65552"},
      {"capture-buflen", "-1", "8388608"},
      {"capture-timeout", "-1", "0"},
      {"robust-rate", "-1", "1"},
      {"robust-timeout", "-1s", "5s"},
      {"query-obfuscation", "3", "0"},
      {"log-max-size", "-1", "50"},
      {"log-max-backups", "-1", "5"},
      {"query-log-buffer-size", "-1", "4096"},
      {"stream-length-limit", "4294967296", "400"},
      {"stream-memory-limit", "-1", "268435456"},
      {"max-digest-length", "-2", "2048"},
      {"max-query-slots", "0", "20000"},
      {"num-procs", "0", "1"},
      {"digest-queue-size", "0", "500"},
      {"log-level", "99", "4"},
      {"max-sample-slots", "0", "7500"},
      {"max-avg-digest-rate", "-1", "10"},
      {"sample-interval", "-1", "360"},
      {"sample-min-family-time", "-1", "1"},
      {"sample-rate-limit", "-1", "120"},
      {"max-prep-stmts", "0", "500"},
      {"rtime-warn", "-1s", "1h0m0s"},
      {"slow-query-time", "-1s", "1s"},
  };
  const std::string evilLog = dir_.file("evil-query-log.csv");
  const struct {
    const char* name;
    std::string value;
  } refused[] = {
      {"query-log", evilLog},           {"metrics-listen", ":19477"},
      {"log-dir", dir_.file("evil-logs")}, {"run-dir", dir_.file("run")},
      {"pid-dir", dir_.file("pid")},     {"proxy-uri", "http://127.0.0.1:1"},
      {"parameter-store-prefix", "/x"},  {"skip-certs", "true"},
      {"dyn-sample-text", "true"},       {"tls-keylog", dir_.file("keys.log")},
      {"tls-probe", "true"},           {"tls-probe-mode", "calls"},
  };
  nlohmann::json fetched = nlohmann::json::object();
  for (const auto& b : bad) fetched[b.name] = b.value;
  for (const auto& r : refused) fetched[r.name] = r.value;
  standIn_.script({{{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config/current"}, {"body", "{}"}},
                   {{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config"}, {"body", fetched.dump()}}});
  const std::string received = dir_.file("received.txt");
  const std::string uri = startListener(received);
  auto r = agent({"--binding", "127.0.0.1:54329"}, uri);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const auto report = reportSent();
  ASSERT_TRUE(report.is_object());
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_NE(r.err.find(format("] api config: invalid value %q for ", b.value)), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find(format("flag -%s: outside the range", b.name)) != std::string::npos ||
                r.err.find(format("for option %s: ", b.name)) != std::string::npos);
    EXPECT_EQ(report[b.name]["value"], b.kept);
    EXPECT_FALSE(report[b.name].contains("source"));
  }
  for (const auto& f : refused) {
    SCOPED_TRACE(f.name);
    EXPECT_NE(r.err.find(format("api config: option %s cannot be set from the api: value %q dropped", f.name,
                                f.value)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(report[f.name].contains("source"));
  }
  EXPECT_FALSE(std::filesystem::exists(evilLog));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("evil-logs")));
  // With every value dropped the capture was decoded: per-query metrics reached
  // the aggregator.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(bf::testing::slurp(received).find(" host.queries."), std::string::npos) << bf::testing::slurp(received);
}

TEST_F(AgentApi, ProxyPasswordShowsInNoReportListingOrLogLine) {
  constexpr int kProxyPort = 43139;
  std::ofstream(dir_.file("tinyproxy.conf"))
      << "Port " << kProxyPort << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
      << "LogLevel Error\nBasicAuth user SECRETPW\nPidFile \"" << dir_.file("tp.pid") << "\"\n";
  ChildProcess proxy({"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
  ASSERT_TRUE(bf::testing::waitForPort("127.0.0.1", kProxyPort));
  const std::string proxyUri = format("http://user:SECRETPW@127.0.0.1:%d", kProxyPort);
  standIn_.script({{{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config/current"}, {"body", "{}"}},
                   {{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config"},
                    {"body", R"({"proxy-uri":"http://api:SECRETPW@127.0.0.1:1","aggr-uri":"udp://u:SECRETPW@h:1"})"}}});
  // A whole run through the proxy, at the most verbose log level.
  auto r = agent({"--proxy-uri", proxyUri, "--log-level", "7"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_GE(standIn_.requests().size(), 2u) << "the requests went through the proxy";
  const auto report = reportSent();
  EXPECT_EQ(report["proxy-uri"]["value"], format("http://user:xxxxx@127.0.0.1:%d", kProxyPort));
  for (const auto& q : standIn_.requests()) EXPECT_EQ(q.dump().find("SECRETPW"), std::string::npos) << q.dump();
  EXPECT_EQ(r.err.find("SECRETPW"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("SECRETPW"), std::string::npos) << r.out;
  // The listings of current values.
  for (const char* listing : {"--help", "--help-secret"}) {
    SCOPED_TRACE(listing);
    auto h = runProcess({kBinary, "-config-file=", "--proxy-uri", proxyUri, listing}, agentEnv(), 30);
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_NE(h.out.find(format("\"http://user:xxxxx@127.0.0.1:%d\"", kProxyPort)), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("SECRETPW"), std::string::npos);
  }
}

TEST_F(AgentApi, TokenIsHiddenFromTheProcessListAndRiskySettingsWarn) {
  // The configuration fetch waits, so that the running agent can be looked at.
  standIn_.script({{{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config/current"}, {"body", "{}"}},
                   {{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config"}, {"body", "{}"}, {"delay", 2}}});
  const std::string out = dir_.file("agent.out"), err = dir_.file("agent.err");
  auto run = startAgent(agentArgs({kBinary, "-config-file=", "--dump-file", kCapture}, "127.0.0.1:9", {}), out, err);
  std::string cmdline;
  for (int i = 0; i < 100 && cmdline.find("--dump-file") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cmdline = bf::testing::slurp(format("/proc/%d/cmdline", run->pid()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cmdline = bf::testing::slurp(format("/proc/%d/cmdline", run->pid()));
  EXPECT_NE(cmdline.find("--dump-file"), std::string::npos);
  EXPECT_EQ(cmdline.find(kToken), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string(kToken.size(), 'x')), std::string::npos) << cmdline;
  EXPECT_EQ(run->waitExit(60), 0);
  const std::string logged = bf::testing::slurp(err);
  EXPECT_NE(logged.find("api-token is given on the command line"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("is not HTTPS"), std::string::npos);

  // The token from the environment, an http:// API address and skip-certs.
  auto r = runProcess({kBinary, "-config-file=", "--dump-file", kCapture, "--binding", "127.0.0.1:5999", "--host-id",
                       "1", "--log-type", "stderr", "--lock-dir", dir_.path(), "--api-uri", "http://127.0.0.1:9/api",
                       "--fetch-config=false", "--skip-certs", "--aggr-uri", "127.0.0.1:9"},
                      {"BF_API_TOKEN=" + kToken, "__BF_SUPERVISOR="}, 60);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("api-token is given on the command line"), std::string::npos);
  EXPECT_NE(r.err.find("api-uri http://127.0.0.1:9/api is not HTTPS: the API token and all reports are sent "
                       "in clear"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("skip-certs is on: the certificates of the API and of HTTPS proxies are not verified"),
            std::string::npos);
}

}  // namespace
}  // namespace bf::runtime

namespace bf::runtime {
namespace {

// The runner in this process against a slow API: the configuration report
// answers only after 4 s, yet the capture is decoded within the bound; the
// report, the check-in and the start-up event all arrive in the end.
TEST_F(AgentApi, SlowApiHoldsCaptureBackAtMostTheBound) {
  const std::string ca = bf::testing::TestCertDir() + "/ca.pem";
  ASSERT_TRUE(api::net::NetSetup("", false, false, api::net::TransportSettings{},
                                 [ca](const std::string& n) -> std::optional<std::string> {
                                   if (n == "SSL_CERT_FILE") return ca;
                                   return std::nullopt;
                                 }));
  api::SetApiUri(standIn_.base());
  // A report answered after 4 s, or dripped a byte every 2 s.
  for (const char* how : {"delay", "drip"}) {
    SCOPED_TRACE(how);
    standIn_.clear();
    nlohmann::json rule = {{"prefix", "/api/v2/hosts/1/agents/bf-pgsql-query/config/current"}, {"body", "{}"}};
    rule[how] = std::string(how) == "delay" ? 4 : 2;
    standIn_.script(nlohmann::json::array({rule}));
    SnifferAgentOptions o;
    o.dumpFile = kCapture;
    o.binding = o.bindingText = "127.0.0.1:54329";
    o.bindings = {"127.0.0.1:54329"};
    o.hostId = 1;
    o.apiToken = kToken;
    o.apiClient = api::NewClient(kToken);
    // The process keeps the lock of a run until it ends: one lock directory a run.
    o.lockDir = o.runDir = dir_.file(how);
    std::filesystem::create_directories(o.lockDir);
    ASSERT_TRUE(o.aggrUri.Set("127.0.0.1:9").ok());
    query::QueryEventQueue events(query::kQueryEventsCapacity);
    SnifferAgentParams p;
    p.agentName = "bf-pgsql-query";
    p.version = "1.7.913";
    p.options = &o;
    p.queryEvents = &events;
    p.currentConfig = [] { return config::CurrentOptions{{"max-conn", {"8000", "", false}}}; };
    p.hooks.startupApiBound = kSecond;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> firstEventMs{-1};
    p.hooks.sampleEventsConsumer = [&](query::EventSpanQueue& q) {
      while (q.recv()) {
        if (firstEventMs.load() < 0) {
          firstEventMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    start).count());
        }
      }
    };
    RunSnifferAgent("", pgsql::PostgreSQLConnectionState::Factory(&events), p);
    EXPECT_GE(firstEventMs.load(), 900);
    EXPECT_LT(firstEventMs.load(), 3000) << "capture waited for the slow report";
    std::vector<std::string> seen;
    for (const auto& q : standIn_.requests()) seen.push_back(q["method"].get<std::string>() + " " + q["path"].get<std::string>());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "PUT /api/v2/hosts/1/agents/bf-pgsql-query/config/current"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /api/v2/hosts/1/agents/bf-pgsql-query/checkin"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /api/v2/events"), seen.end());
  }
  api::net::SetDefaultTransport(nullptr);
}

}  // namespace
}  // namespace bf::runtime
