// The agent live on the loopback device beside a real PostgreSQL, with the Go
// stand-in of the peer agent on its endpoint: the peer's
// log_min_duration_statement reaches the agent, and the peer receives the
// full-text samples of psql and pgbench statements.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/records.h"
#include "peer/metrics.h"
#include "support/aggr_standin.h"
#include "support/child_process.h"
#include "support/go_peer.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace bf::peer {
namespace {

using bf::testing::GoPeer;
using bf::testing::PgServer;
using bf::testing::runProcess;

const std::string kAgent = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";

std::string fromBase64(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    const auto p = chars.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

TEST(PeerLive, SamplesReachThePeerAndItsThresholdReachesTheAgent) {
  if (auto why = PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  PgServer pg;
  ASSERT_TRUE(pg.start().ok());
  bf::testing::TempDir dir;
  const std::uint64_t host = 31;
  const std::string socketPath = MetricsEndpointPath(dir.path(), host);
  std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
  GoPeer peer(socketPath);
  ASSERT_TRUE(peer.waitFor("listening"));

  bf::testing::AggregatorStandIn aggr;
  ASSERT_FALSE(aggr.uri().empty());
  bf::testing::ProcResult agent;
  std::thread run([&] {
    agent = runProcess({"/usr/bin/timeout", "--preserve-status", "-s", "INT", "10", kAgent, "-config-file=",
                        "--capture-device", "lo", "--binding", "127.0.0.1:" + std::to_string(pg.port()), "--host-id",
                        std::to_string(host), "--api-token", "tok", "--api-uri", "http://127.0.0.1:9/api",
                        "--log-type", "stderr", "--lock-dir", dir.path(), "--run-dir", dir.path(), "--aggr-uri",
                        aggr.uri(), "--fetch-config=false",
                        // A statement over 10 ms is important, so sampled for sure.
                        "--sample-min-family-time", "0.01"},
                       {"__BF_SUPERVISOR="}, 60);
  });
  ASSERT_TRUE(peer.waitFor("accepted", std::chrono::seconds(8)));
  peer.command("send 1 log_min_duration_statement 5");
  ASSERT_TRUE(peer.waitFor("sent"));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string env = pg.clientEnv() + " PGUSER=md5user PGPASSWORD=md5pass PGDATABASE=postgres";
  auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()); };
  EXPECT_EQ(sh(env + " PGAPPNAME=peerlive psql -X -q -c 'SELECT pg_sleep(0.05)' -c 'SELECT 1' >/dev/null"), 0);
  const std::string script = dir.file("bench.sql", "SELECT 3;\n");
  EXPECT_EQ(sh(env + " pgbench -n -t 50 -f " + script + " >/dev/null 2>&1"), 0);
  run.join();

  EXPECT_EQ(agent.exitCode, 0) << agent.err;
  EXPECT_NE(agent.err.find("SlowQueryDuration changed from"), std::string::npos) << agent.err;

  // Every sample is one of the statements run above, with the session's
  // details; the slow one is among them.
  // The peer's report lines are read as the test waits for them: take every
  // sample it reported.
  while (peer.waitFor("sample ", std::chrono::seconds(2))) {
  }
  bool sawSleep = false;
  std::uint64_t sleepId = 0;
  std::size_t samples = 0;
  for (const auto& line : peer.seen) {
    if (line.rfind("sample ", 0) != 0) continue;
    ++samples;
    const auto j = nlohmann::json::parse(line.substr(7));
    const std::string text = fromBase64(j["Text"].is_string() ? j["Text"].get<std::string>() : "");
    SCOPED_TRACE(text);
    EXPECT_NE(j["Query"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(j["Database"], "postgres");
    EXPECT_EQ(j["User"], "md5user");
    EXPECT_EQ(j["Host"].get<std::uint64_t>(), host);
    EXPECT_EQ(j["Origin"].get<std::string>().rfind("127.0.0.1", 0), 0u) << j["Origin"];
    if (text.find("pg_sleep") != std::string::npos) {
      sawSleep = true;
      sleepId = j["Query"].get<std::uint64_t>();
      EXPECT_EQ(j["ApplicationName"], "peerlive");
      EXPECT_GT(j["Latency"].get<double>(), 0.0);
    }
  }
  EXPECT_TRUE(sawSleep) << "no sample of the pg_sleep statement reached the peer (" << samples
                        << " samples did)\npeer: " << [&] {
                             std::string all;

  // The threshold from the peer decides which statements are slow: the
  // 50 ms sleep is (the default threshold is 1 s), while the pgbench
  // statement run 50 times, well under 5 ms, is not flagged on most runs.
  std::map<std::string, double> totals;
  for (const auto& p : aggr.points()) totals[p.name] += p.value;
  char sleepFamily[64];
  std::snprintf(sleepFamily, sizeof(sleepFamily), "host.queries.q.%016llx", static_cast<unsigned long long>(sleepId));
  EXPECT_EQ(totals[std::string(sleepFamily) + ".slow.tput"], 1) << sleepFamily;
  bool sawBench = false;
  for (const auto& [name, total] : totals) {
    if (name.rfind("host.queries.q.", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".tput" ||
        name.find(".slow.") != std::string::npos || total != 50)
      continue;
    sawBench = true;
    const std::string family = name.substr(0, name.size() - 5);
    EXPECT_LT(totals[family + ".slow.tput"], 25) << family;
  }
  EXPECT_TRUE(sawBench) << "no statement family with the 50 pgbench runs reached the aggregator";
                             for (const auto& l : peer.seen) all += l + "\n";
                             return all;
                           }() << "agent:\n" << agent.err;
}

}  // namespace
}  // namespace bf::peer
