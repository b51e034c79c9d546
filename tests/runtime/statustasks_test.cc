// The agent's status tasks against the HTTPS API stand-in: the check-in and
// start-up event at start, and the shutdown event on an interrupt, sent or
// given up after 5.5 seconds when the API hangs.

#include <gtest/gtest.h>

#include <chrono>

#include "support/child_process.h"
#include "support/api_standin.h"

namespace bf::runtime {
namespace {

using bf::testing::ApiStandIn;
using bf::testing::ProcResult;
using bf::testing::runProcess;
using bf::testing::ScratchDir;

const std::string kBinary = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";

class StatusTasks : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on the loopback device needs root";
    ASSERT_NE(standIn_.port(), 0);
  }

  // A live run on the loopback device, interrupted after `seconds`.
  ProcResult agent(int seconds, double& took) {
    // timeout sends INT after `seconds`, and --preserve-status hands back the agent's own exit
    // status instead of timeout's 124, so an exit code of 0 speaks for the agent.
    const std::vector<std::string> argv{"/usr/bin/timeout", "--preserve-status", "-s", "INT", std::to_string(seconds),
                                        kBinary, "-config-file=", "--capture-device", "lo", "--binding",
                                        "127.0.0.1:5999", "--host-id", "31", "--api-token", "tok", "--log-type",
                                        "stderr", "--lock-dir", dir_.path(), "--api-uri", standIn_.base(),
                                        "--aggr-uri", "127.0.0.1:9", "--aggr-bin-proto=false"};
    const auto start = std::chrono::steady_clock::now();
    auto r = runProcess(argv, {"__BF_SUPERVISOR=", "SSL_CERT_FILE=" + bf::testing::TestCertDir() + "/ca.pem"}, 60);
    // The measured time includes the `seconds` before the interrupt, so callers add those to their
    // bounds.
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    // The body is held as a string inside the request record and needs a second parse. Events keep
    // the order of the request list.
    for (auto& r : standIn_.requests())
      if (r["path"] == "/api/v2/events") out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    return out;
  }

  ApiStandIn standIn_;
  ScratchDir dir_;
};

TEST_F(StatusTasks, ChecksInAtStartAndSendsTheShutdownEventOnInterrupt) {
  double took = 0;
  auto r = agent(3, took);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  int checkins = 0;
  for (auto& req : standIn_.requests()) checkins += req["path"] == "/api/v2/hosts/31/agents/bf-pgsql-query/checkin";
  EXPECT_GE(checkins, 1);
  const auto ev = events();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(ev.size(), 2u) << r.err;
  EXPECT_EQ(ev[0]["type"], "Agent Startup");
  EXPECT_EQ(ev[0]["message"], "bf-pgsql-query starting version 1.7.913");
  EXPECT_EQ(ev[1]["type"], "Agent Shutdown");
  EXPECT_EQ(ev[1]["message"], "bf-pgsql-query 1.7.913 stopped: signal received (interrupt)");
  EXPECT_NE(r.err.find("bf-pgsql-query version 1.7.913 exiting on interrupt [event:sent]"), std::string::npos)
      << r.err;
}

TEST_F(StatusTasks, HungApiGivesUpOnTheShutdownEventAfter5_5s) {
  // The prefix matches the start-up event as well as the shutdown event, since both are posted to
  // this path.
  standIn_.script({{{"prefix", "/api/v2/events"}, {"delay", 30}}});
  double took = 0;
  auto r = agent(3, took);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on interrupt [event:timeout]"), std::string::npos) << r.err;
  // The interrupt comes at 3 s and the agent gives up 5.5 s later, so about 8.5 s is expected. The
  // bounds accept 8.4 up to 10.5, leaving room for start and exit.
  EXPECT_GE(took, 3 + 5.4);
  EXPECT_LT(took, 3 + 7.5);
}

}  // namespace
}  // namespace bf::runtime
