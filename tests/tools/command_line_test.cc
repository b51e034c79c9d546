// The capture tools' command lines as tshark and tcpdump users expect them:
// -c COUNT, - for standard input, .gz input, --order start, line-buffered
// output through a pipe while capturing live, and end lines that name the
// busiest TCP ports when the bindings matched nothing.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/pg_server.h"

namespace {

using bf::testing::runCommand;

const std::string kEvents = std::string(BF_BINARY_DIR) + "/tools/bf-query-events/bf-query-events";
const std::string kTop = std::string(BF_BINARY_DIR) + "/tools/bf-query-top/bf-query-top";
const std::string kPcap = std::string(BF_TEST_DATA_DIR) + "/b1-pgbench-simple/capture.pcap";
const std::string kBind = "--binding 127.0.0.1:54329 ";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Plain file, standard input and a gzip-compressed copy give the same
// events, in both tools; -c stops after COUNT; --order start gives the same
// events ordered by their start.
TEST(CommandLine, InputsCountAndOrder) {
  if (!std::filesystem::exists(kEvents)) GTEST_SKIP() << "bf-query-events not built";
  const std::string dir = ::testing::TempDir() + "/cli-inputs";
  std::filesystem::create_directories(dir);
  const std::string gz = dir + "/capture.pcap.gz";
  ASSERT_EQ(runCommand("gzip -c " + kPcap + " > " + gz).status, 0);

  const auto plain = runCommand(kEvents + " " + kBind + kPcap + " 2>/dev/null");
  ASSERT_EQ(plain.status, 0);
  const auto all = lines(plain.out);
  ASSERT_EQ(all.size(), 5605u);
  const struct {
    const char* name;
    std::string command;
  } same[] = {
      {"stdin", "cat " + kPcap + " | " + kEvents + " " + kBind + "- 2>/dev/null"},
      {"gzip", kEvents + " " + kBind + gz + " 2>/dev/null"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    const auto r = runCommand(c.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
  }
  const auto topPlain = runCommand(kTop + " " + kBind + kPcap + " 2>&1");
  const auto topGz = runCommand(kTop + " " + kBind + gz + " 2>&1");
  const auto topStdin = runCommand("cat " + kPcap + " | " + kTop + " " + kBind + "- 2>&1");
  // The first line names the source; the tables are the same.
  auto table = [](const std::string& out) { return out.substr(out.find('\n')); };
  EXPECT_EQ(table(topGz.out), table(topPlain.out));
  EXPECT_EQ(table(topStdin.out), table(topPlain.out));

  const auto ten = runCommand(kEvents + " " + kBind + "-c 10 " + kPcap + " 2>&1 >" + dir + "/ten.json");
  EXPECT_EQ(ten.status, 0);
  std::ifstream tenIn(dir + "/ten.json");
  std::stringstream tenText;
  tenText << tenIn.rdbuf();
  const auto first = lines(tenText.str());
  ASSERT_EQ(first.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(first[i], all[i]);
  EXPECT_NE(ten.out.find("events: 10\n"), std::string::npos) << ten.out;
  const auto tenGz = runCommand(kEvents + " " + kBind + "-c 10 " + gz + " 2>/dev/null | wc -l");
  EXPECT_EQ(tenGz.out, "10\n");

  // By start time: the same lines, none before the one above it.
  const auto ordered = runCommand(kEvents + " " + kBind + "--order start " + kPcap + " 2>/dev/null");
  ASSERT_EQ(ordered.status, 0);
  auto byStart = lines(ordered.out);
  ASSERT_EQ(byStart.size(), all.size());
  std::size_t back = 0;
  for (std::size_t i = 1; i < all.size(); ++i)
    back += nlohmann::json::parse(all[i])["ts"] < nlohmann::json::parse(all[i - 1])["ts"];
  EXPECT_GT(back, 0u);  // as they end, some lines do step back
  for (std::size_t i = 1; i < byStart.size(); ++i)
    ASSERT_LE(nlohmann::json::parse(byStart[i - 1])["ts"], nlohmann::json::parse(byStart[i])["ts"]) << i;
  auto sortedAll = all;
  std::sort(sortedAll.begin(), sortedAll.end());
  std::sort(byStart.begin(), byStart.end());
  EXPECT_EQ(byStart, sortedAll);

  // The segment dumper reads the same inputs and counts the same way.
  const std::string dump = std::string(BF_BINARY_DIR) + "/tools/bf-pcap-dump/bf-pcap-dump ";
  const auto segments = runCommand(dump + kPcap + " 2>/dev/null");
  ASSERT_EQ(segments.status, 0);
  EXPECT_EQ(runCommand(dump + gz + " 2>/dev/null").out, segments.out);
  EXPECT_EQ(runCommand("cat " + kPcap + " | " + dump + "- 2>/dev/null").out, segments.out);
  EXPECT_EQ(runCommand(dump + "-c 7 " + gz + " 2>/dev/null").out,
            segments.out.substr(0, [&] {
              std::size_t at = 0;
              for (int k = 0; k < 7; ++k) at = segments.out.find('\n', at) + 1;
              return at;
            }()));

  for (const std::string bad : {"-c 0", "-c x", "--order middle", "--order-window -1"}) {
    const auto r = runCommand(kEvents + " " + kBind + bad + " " + kPcap + " 2>&1 >/dev/null; echo rc=$?");
    EXPECT_NE(r.out.find("rc=2"), std::string::npos) << bad << ": " << r.out;
  }
}

// A binding that matches nothing: no events, and the end lines name the
// capture's real server port.
TEST(CommandLine, WrongBindingNamesTheBusiestPorts) {
  if (!std::filesystem::exists(kEvents)) GTEST_SKIP() << "bf-query-events not built";
  const auto r = runCommand(kEvents + " --binding 127.0.0.1:5432 " + kPcap + " 2>&1 >/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("events: 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("busiest TCP ports: 54329 ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("try --binding 0:54329"), std::string::npos) << r.out;
  const auto top = runCommand(kTop + " --binding 127.0.0.1:5432 " + kPcap + " 2>&1");
  EXPECT_NE(top.out.find("busiest TCP ports: 54329 ("), std::string::npos) << top.out;
  const std::string gz = ::testing::TempDir() + "/cli-wrong.pcap.gz";
  ASSERT_EQ(runCommand("gzip -c " + kPcap + " > " + gz).status, 0);
  const auto fromGz = runCommand(kEvents + " --binding 127.0.0.1:5432 " + gz + " 2>&1 >/dev/null");
  EXPECT_NE(fromGz.out.find("busiest TCP ports: 54329 ("), std::string::npos) << fromGz.out;
  // With events, no such lines.
  const auto right = runCommand(kEvents + " " + kBind + kPcap + " 2>&1 >/dev/null");
  EXPECT_EQ(right.out.find("busiest"), std::string::npos) << right.out;
}

// -l: live, through a pipe, each event reaches the reader within a second
// of the statement's end, not when the tool exits.
TEST(CommandLine, LineBufferedThroughAPipeLive) {
  if (!std::filesystem::exists(kEvents)) GTEST_SKIP() << "bf-query-events not built";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to capture";
  if (auto why = bf::testing::PgServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  bf::testing::PgServer server;
  ASSERT_TRUE(server.start().ok());
  const std::string dir = server.dir();
  const std::string out = dir + "/arrivals.txt";
  const std::string pidFile = dir + "/events.pid";
  // The reader stamps each line with the time it got it.
  const std::string script = dir + "/pipe.sh";
  std::ofstream(script) << "(" << kEvents << " -l --binding 127.0.0.1:" << server.port()
                        << " --device lo 2>/dev/null & echo $! > " << pidFile << "; wait) | "
                        << "while IFS= read -r line; do echo \"$(date +%s.%N) $line\"; done > " << out << "\n";
  ASSERT_EQ(runCommand("sh " + script + " </dev/null >/dev/null 2>&1 &").status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(runCommand(server.clientEnv() + " PGPASSWORD=md5pass psql -X -q -U md5user benchdb -c 'select " +
                         std::to_string(100 + i) + "' >/dev/null")
                  .status,
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  std::ifstream arrivals(out);
  std::stringstream text;
  text << arrivals.rdbuf();
  runCommand("kill -INT $(cat " + pidFile + ")");
  std::size_t seen = 0;
  for (const auto& l : lines(text.str())) {
    const std::size_t sp = l.find(' ');
    const double got = std::stod(l.substr(0, sp));
    const auto ev = nlohmann::json::parse(l.substr(sp + 1));
    if (ev["text"].get<std::string>().rfind("select 10", 0) != 0) continue;
    std::tm tm{};
    const std::string ts = ev["ts"];
    strptime(ts.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const double start = static_cast<double>(timegm(&tm)) + std::stod("0" + ts.substr(19, 10));
    const double end = start + ev["duration_us"].get<double>() / 1e6;
    EXPECT_LT(got - end, 1.0) << l;
    ++seen;
  }
  EXPECT_EQ(seen, 3u) << text.str();
}

}  // namespace
