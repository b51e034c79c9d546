#include "runtime/locking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "log/log.h"

namespace bf::runtime {
namespace {

struct FatalCalled {
  int code;
};

TEST(ProcessLock, SecondLockOfTheSameFileFails) {
  bf::testing::TempDir dir;
  const std::string lockDir = dir.path() + "/a/b";
  ASSERT_TRUE(LockProcess(lockDir, "agent_1").ok());
  struct stat st {};
  ASSERT_EQ(stat((lockDir + "/agent_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The first result is already destroyed, so this refusal also shows that the lock does not
  // depend on the caller keeping what LockProcess returned.
  auto again = LockProcess(lockDir, "agent_1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "Cannot lock file");
  EXPECT_TRUE(LockProcess(lockDir, "agent_2").ok()) << "another host id is another lock";
}

TEST(ProcessLock, UncreatableDirectoryIsFatalAndNamed) {
  bf::testing::TempDir dir;
  // A regular file where a parent directory is needed makes creation fail even for root.
  const std::string blocker = dir.file("file", "x");
  std::string logged;
  log::SetOutputForTest([&](std::string_view line) { logged += line; });
  log::SetExitForTest([](int code) { throw FatalCalled{code}; });
  try {
    (void)LockProcess(blocker + "/sub", "agent_1");
    ADD_FAILURE() << "no fatal exit";
  } catch (const FatalCalled& f) {
    EXPECT_EQ(f.code, 1);
  }
  // The output hook refers to the local string, so it must be removed before the test returns.
  log::SetExitForTest(nullptr);
  log::SetOutputForTest(nullptr);
  EXPECT_NE(logged.find("[FATAL] pid[" + std::to_string(getpid()) + "] error creating locking directory (" + blocker +
                        "/sub): "),
            std::string::npos)
      << logged;
}

TEST(Privileges, MaskZeroAlwaysAndAdminMatchesCaptureRights) {
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // Administrator rights here are what live capture needs: root or CAP_NET_RAW.
  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t capEff = 0;
  while (std::getline(status, line))
    if (line.rfind("CapEff:", 0) == 0) capEff = std::stoull(line.substr(7), nullptr, 16);
  // Bit 13 of the effective capability mask is CAP_NET_RAW.
  const bool expected = geteuid() == 0 || (capEff & (1ull << 13)) != 0;
  EXPECT_EQ(CurrentProcessHasPrivileges(kPrivAdmin), expected);
  EXPECT_EQ(CurrentProcessHasPrivileges(kPrivAdmin), expected) << "stable after the first call";
}

}  // namespace
}  // namespace bf::runtime
