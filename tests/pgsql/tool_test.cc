// bf-query-events end to end on a capture file: one valid JSON object per event
// with the documented keys, the counts on standard error, and exit code 2 with a
// one-line error for bad input.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pg_server.h"

namespace {

using bf::testing::runCommand;

const std::string kTool = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
const std::string kData = BF_TEST_DATA_DIR;

TEST(Tool, CaptureFileToJsonLines) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const std::string err = ::testing::TempDir() + "/bfqe.err";
  auto r = runCommand(kTool + " --binding 127.0.0.1:54329 --capture-mode auto " + kData +
                      "/a-psql-simple/capture.pcap 2>" + err);
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  const std::vector<std::string> keys = {"ts",      "duration_us", "origin", "user",     "db",     "app",
                                         "conn_id", "action",      "verb",   "query_id", "digest", "text",
                                         "rows",    "warnings",    "errors", "slow",     "cursor", "tags"};
  int n = 0;
  bool sawUtf8 = false, sawError = false;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j.size(), keys.size()) << line;
    for (const auto& k : keys) ASSERT_TRUE(j.contains(k)) << k;
    EXPECT_EQ(j["query_id"].get<std::string>().size(), 16u);
    EXPECT_EQ(j["ts"].get<std::string>().size(), 30u) << j["ts"];
    EXPECT_EQ(j["user"], "trustuser");
    EXPECT_EQ(j["conn_id"], "22374");
    EXPECT_TRUE(j["tags"].is_array());
    if (j["text"].get<std::string>().find("\xc3") != std::string::npos) sawUtf8 = true;
    if (j["errors"] == "22012") sawError = true;
  }
  EXPECT_EQ(n, 48);
  EXPECT_TRUE(sawError);
  (void)sawUtf8;
  std::ifstream e(err);
  std::stringstream es;
  es << e.rdbuf();
  EXPECT_NE(es.str().find("events: 48\nconnections: 1\nencrypted connections: 0\ndecode errors: 0\n"),
            std::string::npos)
      << es.str();

  r = runCommand(kTool + " --binding 127.0.0.1:54329 " + kData + "/e-ssl/capture.pcap 2>&1 >/dev/null");
  EXPECT_NE(r.out.find("events: 0\nconnections: 1\nencrypted connections: 1\n"), std::string::npos) << r.out;
}

TEST(Tool, BadInputExitsWithTwo) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "bf-query-events not built";
  const std::string notPcap = ::testing::TempDir() + "/not-a-capture.txt";
  std::ofstream(notPcap) << "hello\n";
  const std::string cases[] = {
      kTool + " --binding 127.0.0.1:54329 /nonexistent/file.pcap",
      kTool + " --binding 127.0.0.1:54329 " + notPcap,
      kTool + " --binding not-a-binding:xyz " + kData + "/e-ssl/capture.pcap",
      kTool + " " + kData + "/e-ssl/capture.pcap",
      kTool + " --binding 127.0.0.1:54329 --capture-mode fast " + kData + "/e-ssl/capture.pcap",
  };
  for (const auto& c : cases) {
    auto r = runCommand(c + " 2>&1 >/dev/null; echo \"rc=$?\"");
    SCOPED_TRACE(c);
    const std::size_t rc = r.out.rfind("rc=");
    ASSERT_NE(rc, std::string::npos);
    EXPECT_EQ(r.out.substr(rc), "rc=2\n");
    const std::string msg = r.out.substr(0, rc);
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    EXPECT_EQ(msg.rfind("bf-query-events: ", 0), 0u) << msg;
  }
}

}  // namespace
