// The agent capturing on a veth device of a network namespace made for the
// test: a link held down costs next to no CPU, and a device that goes away
// ends the capture with a warning naming the device and the library's reason.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

const std::string kAgent = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";

// User plus system CPU time of a process so far, from /proc/PID/stat.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces): state is field 3,
  // utime 14 and stime 15.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

bool waitForLog(bf::testing::ChildProcess& agent, const std::string& path, const std::string& part, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (bf::testing::readWhole(path).find(part) != std::string::npos) return true;
    if (!agent.running()) return bf::testing::readWhole(path).find(part) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(CaptureEnd, LinkDownIsCheapAndADeletedDeviceIsNamed) {
  if (::access(kAgent.c_str(), X_OK) != 0) GTEST_SKIP() << "no agent binary";
  bf::testing::NetNamespace ns("bf-capend-" + std::to_string(::getpid()));
  if (auto why = bf::testing::NetNamespace::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  const auto created = ns.create();
  ASSERT_TRUE(created) << created.error().text();
  const auto paired = ns.addVethPair("bfcap0", "10.201.0.1/24", "bfcap1", "10.201.0.2/24");
  ASSERT_TRUE(paired) << paired.error().text();
  auto argv = ns.execArgv();
  for (std::string a : {kAgent, std::string("--capture-device=bfcap0"), std::string("--binding=10.201.0.1:5432"),
                        std::string("--dry-run"), std::string("--log-type=stderr"), std::string("--api-token=t"),
                        std::string("--host-id=7"), std::string("--fetch-config=false")})
    argv.push_back(a);

  bf::testing::TempDir dir;
  const std::string log = dir.path() + "/agent.log";
  bf::testing::ChildProcess agent(
      [&] {
        argv.push_back("--lock-dir=" + dir.path());
        argv.push_back("--config-file=");
        return argv;
      }(),
      log);
  ASSERT_TRUE(waitForLog(agent, log, "[bfcap0] Applying filter", 30)) << bf::testing::readWhole(log);
  ASSERT_TRUE(agent.running()) << bf::testing::readWhole(log);
  // `ip netns exec` runs the agent in its own process.
  ASSERT_EQ(bf::testing::readWhole("/proc/" + std::to_string(agent.pid()) + "/comm"), "bf-pgsql-query\n");

  // Both ends down: reads of the device return at once, with nothing.
  for (const char* dev : {"bfcap0", "bfcap1"}) {
    const auto r = ns.run(std::string("ip link set ") + dev + " down");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto cpuBefore = cpuTime(agent.pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto cpu = cpuTime(agent.pid()) - cpuBefore;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wallBefore);
  ASSERT_TRUE(agent.running()) << bf::testing::readWhole(log);
  EXPECT_LT(cpu.count() * 100, wall.count()) << cpu.count() << " ms of CPU in " << wall.count() << " ms with the link down";
  std::printf("link down: %lld ms of CPU in %lld ms\n", static_cast<long long>(cpu.count()),
              static_cast<long long>(wall.count()));

  // The watched device goes away: the capture ends, and says why.
  const auto deleted = ns.deleteDevice("bfcap0");
  ASSERT_TRUE(deleted) << deleted.error().text();
  ASSERT_TRUE(waitForLog(agent, log, "capture on bfcap0 ended: ", 30)) << bf::testing::readWhole(log);
  const std::string text = bf::testing::readWhole(log);
  const auto at = text.find("capture on bfcap0 ended: ");
  const auto start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  const std::string line = text.substr(start, text.find('\n', at) - start);
  EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
  EXPECT_GT(line.size() - (at - start), std::string("capture on bfcap0 ended: ").size())
      << "the library's reason follows: " << line;
  std::printf("%s\n", line.c_str());
}

}  // namespace
