// The real sniffer and decoder over real captures, compared with what the server
// logged (truth.csv, sessions.csv) and with the CommandComplete tags tshark saw.
// Differences the protocol forces are asserted where they arise:
// - SET application_name changes the log's application name; the decoder keeps the
//   start-up value (the server's ParameterStatus is not taken over), so events are
//   compared with the session's start-up application name;
// - a FATAL after AuthenticationOk (unknown database) comes before BackendKeyData,
//   so that session's backend pid cannot be known on the wire;
// - the server logs no statement for notifications; each NotificationResponse is
//   one extra event of its own.

#include <gtest/gtest.h>

#include "truth.h"

namespace bf::pgsql {
namespace {

using namespace testing;  // NOLINT

std::string dataPath(const std::string& scenario, const char* file) {
  return std::string(BF_TEST_DATA_DIR) + "/" + scenario + "/" + file;
}

CaptureRun runScenario(const std::string& scenario, tcp::CapSyncMode mode) {
  return runCapture(dataPath(scenario, "capture.pcap"), "127.0.0.1:54329", mode);
}

void checkScenario(const std::string& scenario, const CaptureRun& run) {
  checkRun(readCsv(dataPath(scenario, "truth.csv")), readCsv(dataPath(scenario, "sessions.csv")),
           tsharkTags(dataPath(scenario, "tshark.txt"), "54329"), run);
}

class Captures : public ::testing::TestWithParam<const char*> {};

TEST_P(Captures, MatchServerLog) {
  const CaptureRun run = runScenario(GetParam(), tcp::CapSync);
  checkScenario(GetParam(), run);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Captures,
                         PlainScenarios(),
                         [](const auto& info) { return TestName(info.param); });

TEST(CapturesModes, AsyncAndAutoGiveTheSameEvents) {
  for (auto mode : {tcp::CapAsync, tcp::CapAuto}) {
    const CaptureRun run = runScenario("a-psql-simple", mode);
    checkScenario("a-psql-simple", run);
  }
}

TEST(CapturesSsl, EncryptedConnectionIsDetectedAndNotDecoded) {
  const CaptureRun run = runScenario("e-ssl", tcp::CapSync);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.encryptedConns, 1);
  ASSERT_EQ(run.sessions.size(), 1u);
  EXPECT_TRUE(run.sessions.begin()->second.encrypted);
  EXPECT_TRUE(run.sessions.begin()->second.user.empty());
}

TEST(CapturesErrors, NoDecodeErrorsOnRealTraffic) {
  const std::uint64_t before = DecodeErrorCount();
  for (const char* s :
       {"a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended", "b3-pgbench-prepared", "d-auth-cancel", "e-ssl"})
    runScenario(s, tcp::CapSync);
  EXPECT_EQ(DecodeErrorCount(), before);
}

}  // namespace
}  // namespace bf::pgsql
