// The agent live inside network namespaces the tests make: a new address on
// a watched device restarts it, and under pgbench on two devices (the
// loopback device and a veth end) every packet received is captured.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/aggr_standin.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace bf::runtime {
namespace {

using bf::testing::NetNamespace;

const std::string kAgent = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";

class NetnsLive : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = NetNamespace::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(::access(kAgent.c_str(), X_OK), 0) << kAgent << " is not built";
  }
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The time of a log line "YYYY/MM/DD HH:MM:SS ..." (local time).
std::time_t lineTime(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line);
  char sep;
  in >> tm.tm_year >> sep >> tm.tm_mon >> sep >> tm.tm_mday >> tm.tm_hour >> sep >> tm.tm_min >> sep >> tm.tm_sec;
  if (in.fail()) return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Binding 0.0.0.0:PORT watches every address of every device: an address
// added while the agent runs changes the summary at the watchdog's next
// minute, which warns and stops the agent with status 0 within 20 s.
TEST_F(NetnsLive, NewAddressOnAWatchedDeviceRestartsTheAgent) {
  NetNamespace ns("bfwatch0");
  ASSERT_TRUE(ns.create().ok());
  ASSERT_TRUE(ns.addVethPair("bfw0a", "10.200.0.1/24", "bfw0b", "10.200.0.2/24").ok());
  bf::testing::TempDir tmp;

  bf::testing::ProcResult r;
  std::time_t ended = 0;
  std::thread agent([&] {
    r = bf::testing::runProcess(
        concat(ns.execArgv(), {kAgent, "-config-file=", "--binding", "0.0.0.0:5432", "--host-id", "1", "--api-token",
                               "T", "--fetch-config=false", "--dry-run", "--log-type=stderr", "--lock-dir",
                               tmp.path()}),
        {"__BF_SUPERVISOR="}, 150);
    ended = std::time(nullptr);
  });
  // Well inside the watchdog's first minute.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(ns.addAddress("bfw0a", "10.200.0.9/24").ok());
  agent.join();

  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("creating bf-pgsql-query sniffer agent for device"), std::string::npos) << r.err;
  std::string warning;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[WARN]") != std::string::npos && line.find("Bindings ([]/0.0.0.0:5432/false) changed from {") !=
                                                         std::string::npos) {
      warning = line;
    }
  }
  ASSERT_FALSE(warning.empty()) << r.err;
  const auto to = warning.find("} to {");
  ASSERT_NE(to, std::string::npos) << warning;
  EXPECT_EQ(warning.substr(0, to).find("10.200.0.9:5432"), std::string::npos) << warning;
  EXPECT_NE(warning.find("10.200.0.9:5432", to), std::string::npos) << warning;
  const std::time_t warned = lineTime(warning);
  ASSERT_NE(warned, 0) << warning;
  EXPECT_LE(ended - warned, 21) << "exited " << ended - warned << " s after the warning";
  std::cout << "bindings changed: warning to exit " << ended - warned << " s\n";
}

// The server in one namespace (its loopback device and one veth end), the
// pgbench clients there and in a second namespace behind the other veth end.
TEST_F(NetnsLive, TwoDevicesCaptureEveryPacketUnderPgbench) {
  if (auto why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespace server("bfwatch1"), client("bfwatch2");
  ASSERT_TRUE(server.create().ok());
  ASSERT_TRUE(client.create().ok());
  ASSERT_TRUE(server.addVethPairTo("bfw1a", "10.200.1.1/24", client, "bfw1b", "10.200.1.2/24").ok());

  bf::testing::PgServer::Options po;
  po.commandPrefix = server.execPrefix();
  po.extraConf = {"listen_addresses = '*'"};
  po.clientNets = {"10.200.1.0/24"};
  bf::testing::PgServer pg(po);
  ASSERT_TRUE(pg.start().ok());
  const std::string port = std::to_string(pg.port());
  ASSERT_EQ(bf::testing::runCommand("PGHOST=" + pg.socketDir() + " PGPORT=" + port + " " + pg.binDir() +
                                    "/pgbench -i -s 1 -q -U md5user benchdb >/dev/null 2>&1")
                .status,
            0);

  bf::testing::AggregatorStandIn aggr;
  ASSERT_FALSE(aggr.uri().empty());
  bf::testing::TempDir tmp;
  bf::testing::ProcResult r;
  std::thread agent([&] {
    r = bf::testing::runProcess(
        concat(server.execArgv(), {"/usr/bin/timeout", "--preserve-status", "-s", "INT", "25", kAgent, "-config-file=",
                                   "--binding", "0.0.0.0:" + port, "--host-id", "1", "--api-token", "T",
                                   "--fetch-config=false", "--log-type=stderr", "--api-uri", "http://127.0.0.1:9/api",
                                   "--aggr-uri", aggr.uri(), "--lock-dir", tmp.path()}),
        {"__BF_SUPERVISOR="}, 60);
  });
  std::this_thread::sleep_for(std::chrono::seconds(4));
  auto bench = [&](const NetNamespace& ns, const std::string& host) {
    return std::thread([&ns, host, &pg, port] {
      const auto b = ns.run("env PGHOST=" + host + " PGPORT=" + port + " PGPASSWORD=md5pass " + pg.binDir() +
                            "/pgbench -n -c 4 -j 2 -T 10 -U md5user benchdb 2>&1");
      EXPECT_EQ(b.status, 0) << host << ": " << b.out;
    });
  };
  std::thread overVeth = bench(client, "10.200.1.1");
  std::thread overLo = bench(server, "127.0.0.1");
  overVeth.join();
  overLo.join();
  agent.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;

  const auto got = aggr.last();
  for (const char* device : {"lo", "bfw1a"}) {
    SCOPED_TRACE(device);
    const std::string p = std::string("agents.all.libpcap.") + device;
    auto value = [&](const std::string& name) {
      auto it = got.find(p + name);
      EXPECT_NE(it, got.end()) << p + name;
      return it == got.end() ? -1.0 : it->second;
    };
    const double received = value(".packets_received.tput"), captured = value(".packets_captured.tput"),
                 dropped = value(".packets_dropped.tput"), ifdropped = value(".packets_ifdropped.tput");
    EXPECT_GT(captured, 1000);
    // On the loopback device the kernel hands every packet to the capture
    // socket twice (sent and received) and the library keeps one copy, while
    // its received count has both.
    EXPECT_EQ(std::string(device) == "lo" ? 2 * captured : captured, received);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(ifdropped, 0);
    std::cout << device << ": received " << received << " captured " << captured << " dropped " << dropped
              << " ifdropped " << ifdropped << "\n";
  }
  // Only the first device's task sends the agent's byte totals.
  EXPECT_TRUE(got.count("host.status.bytes_received"));
}

}  // namespace
}  // namespace bf::runtime
