// Runs the real bf-pgsql-query binary and checks exit codes and output of the
// start-up paths.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "runtime/locking.h"

namespace bf::runtime {
namespace {

using bf::testing::ProcResult;
using bf::testing::runProcess;
using bf::testing::TempDir;

const std::string kBinary = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";

// The agent with the given arguments; no BF_ settings leak in from the
// environment and the default configuration files are switched off.
ProcResult agent(std::vector<std::string> args, std::vector<std::string> env = {},
                 std::vector<std::string> prefix = {}) {
  // The prefix goes first so that a wrapper such as setpriv receives the agent and its options as
  // the command to run.
  std::vector<std::string> argv = prefix;
  argv.push_back(kBinary);
  argv.push_back("-config-file=");
  // No configuration fetch from the service's real address.
  argv.push_back("-fetch-config=false");
  // The case's own arguments come last because a later option overrides an earlier one: this is
  // how a case can name a configuration file although an empty one was given above.
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("__BF_SUPERVISOR=");
  return runProcess(argv, env);
}

class AgentProcess : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running, so a missing binary shows up as one
  // clear message and not as a row of wrong exit codes.
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(stat(kBinary.c_str(), &st), 0) << kBinary << " is not built (ninja bf-pgsql-query)";
  }
};

TEST_F(AgentProcess, FatalPathsAndInformationalOptions) {
  TempDir dir;
  const std::string badConf = dir.file("bad.conf", R"({"max-conn": "many"})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* err;  // substring of standard error
    const char* out;  // substring of standard output
  } cases[] = {
      {"nothing", {}, {}, 1, "[FATAL] pid[", ""},
      {"host-id", {}, {}, 1, "] host-id flag required.\n", ""},
      {"api-token", {"-host-id=1", "-dump-file=x.pcap"}, {}, 3, "] api-token flag required.\n", ""},
      {"binding",
       {"-host-id=1", "-dump-file=x.pcap", "-api-token=t", "-log-type=stderr"},
       {},
       1,
       "binding flag required.",
       ""},
      {"syslog",
       {"-host-id=1", "-dump-file=x.pcap", "-api-token=t", "-log-type=syslog", "-binding=1.2.3.4:5432"},
       {},
       1,
       "[FATAL] pid[",
       ""},
      {"syslog-text",
       {"-host-id=1", "-dump-file=x.pcap", "-api-token=t", "-log-type=syslog", "-binding=1.2.3.4:5432"},
       {},
       1,
       "] syslog unsupported\n",
       ""},
      {"unknown", {"-frobnicate"}, {}, 1, "flag provided but not defined: -frobnicate", ""},
      {"bad-env-value-ignored", {}, {"BF_MAX_CONN=many"}, 1, "host-id flag required.", ""},
      {"bad-config-file",
       {"-config-file=" + badConf},
       {},
       1,
       "invalid value \"many\" for flag -max-conn: parse error",
       ""},
      {"missing-config-file", {"-config-file=" + dir.path() + "/none.conf"}, {}, 1, "none.conf: No such file", ""},
      {"capture-mode",
       {"-host-id=1", "-dump-file=x.pcap", "-api-token=t", "-log-type=stderr", "-binding=1.2.3.4:5432",
        "-capture-mode=fast"},
       {},
       1,
       "Unknown capture mode",
       ""},
      {"env-host-id", {"-dump-file=x.pcap"}, {"BF_HOST_ID=5"}, 3, "api-token flag required.", ""},
      {"version", {"-version"}, {}, 0, "", "bf-pgsql-query version 1.7.913\n"},
      {"help", {"-help"}, {}, 0, "", "bf-pgsql-query is a passive query-monitoring agent for PostgreSQL\n\n  -aggr-bin-proto=\"true\""},
      {"help-json", {"-help-json"}, {}, 0, "", "{\"name\":\"bf-pgsql-query\",\"version\":\"1.7.913\",\"synopsis\":\"a passive query-monitoring agent for PostgreSQL\",\"options\":["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

TEST_F(AgentProcess, HelpHidesHiddenOptionsAndSecrets) {
  // The token is given on the command line to prove that help, which prints current values, does
  // not print this one.
  auto r = agent({"-help", "-api-token=hush"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("  -max-prep-stmts=\"500\""), std::string::npos);
  EXPECT_NE(r.out.find("  -rtime-warn=\"1h0m0s\""), std::string::npos);
  // The option is left out of plain help but still exists: the -help-secret run below lists it
  // with its default.
  EXPECT_EQ(r.out.find("-digest-tags"), std::string::npos);
  EXPECT_EQ(r.out.find("hush"), std::string::npos);
  auto secret = agent({"-help-secret"});
  EXPECT_EQ(secret.exitCode, 0);
  EXPECT_NE(secret.out.find("  -digest-tags=\"no\""), std::string::npos);
}

TEST_F(AgentProcess, LiveCaptureNeedsRights) {
  std::vector<std::string> prefix;
  // Root would pass the check under test, so the agent is started through setpriv with another
  // user and no capabilities. Any other user runs it directly, unless that user already has
  // capture rights, in which case there is nothing to test.
  if (geteuid() == 0) {
    // Run as an unprivileged user without capabilities.
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv not available";
    prefix = {"/usr/bin/setpriv", "--reuid=65534",   "--regid=65534",
              "--clear-groups",   "--inh-caps=-all", "--bounding-set=-all"};
    // Changing the user can be refused even to root, for instance in a restricted container, so a
    // harmless command tries it first.
    auto probe = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"});
    if (probe.exitCode != 0) GTEST_SKIP() << "cannot drop privileges here: " << probe.err;
    // The new user must be able to reach and execute the binary. Without this test a closed parent
    // directory would look like a wrong exit code from the agent.
    auto access = runProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x", kBinary});
    if (access.exitCode != 0) GTEST_SKIP() << "the build directory is not reachable for an unprivileged user";
  } else if (bf::runtime::CurrentProcessHasPrivileges(kPrivAdmin)) {
    GTEST_SKIP() << "this user holds CAP_NET_RAW";
  }
  // Neither a binding nor a dump file is given; exit 9 therefore also shows that the rights check
  // comes before the binding check.
  auto r = agent({"-host-id=1", "-api-token=t"}, {}, prefix);
  EXPECT_EQ(r.exitCode, 9) << r.err;
  EXPECT_NE(r.err.find("] need to run as root / elevated admin\n"), std::string::npos) << r.err;

  // The token is missing on purpose: exit 3 proves that the run got past the rights check and
  // stopped at the next one.
  auto file = agent({"-host-id=1", "-dump-file=x.pcap"}, {}, prefix);
  EXPECT_EQ(file.exitCode, 3) << "a capture file needs no rights: " << file.err;
}

TEST_F(AgentProcess, SecondInstanceWithTheSameLockExitsFive) {
  TempDir dir;
  const std::string lockDir = dir.path() + "/lock";
  // This test process is the first instance of host 42.
  ASSERT_TRUE(LockProcess(lockDir, "bf-pgsql-query_42").ok());
  const std::vector<std::string> base{"-api-token=t", "-dump-file=x.pcap", "-log-type=stderr",
                                      "-binding=127.0.0.1:5432", "-lock-dir=" + lockDir};
  auto args = [&](const char* hostId) {
    auto a = base;
    a.push_back(hostId);
    return a;
  };
  // The agent must build the same lock name as the test did, its own name plus an underscore and
  // the host id, or the two would not collide.
  auto second = agent(args("-host-id=42"));
  EXPECT_EQ(second.exitCode, 5) << second.err;
  EXPECT_NE(second.err.find("another instance appears to be running\n"), std::string::npos) << second.err;

  // Past the lock the agent goes on to open the (missing) capture file.
  auto otherHost = agent(args("-host-id=43"));
  // How this run ends is left open, since it fails later for another reason; what counts is that
  // it is not refused by the lock.
  EXPECT_NE(otherHost.exitCode, 5) << otherHost.err;
  EXPECT_EQ(otherHost.err.find("another instance"), std::string::npos) << otherHost.err;

  auto supervised = agent(args("-host-id=42"), {"__BF_SUPERVISOR=1"});
  EXPECT_NE(supervised.exitCode, 5) << "the supervisor guards against doubles itself: " << supervised.err;
  EXPECT_EQ(supervised.err.find("another instance"), std::string::npos) << supervised.err;

  // The parent of this lock directory is a regular file. Failing to create the directory gives
  // exit 1, distinct from the 5 that means the lock is already held.
  auto badDir = agent({"-api-token=t", "-dump-file=x.pcap", "-log-type=stderr", "-binding=127.0.0.1:5432",
                       "-host-id=44", "-lock-dir=" + dir.file("plain", "x") + "/sub"});
  EXPECT_EQ(badDir.exitCode, 1);
  EXPECT_NE(badDir.err.find("error creating locking directory (" + dir.path() + "/plain/sub): "), std::string::npos)
      << badDir.err;
}

}  // namespace
}  // namespace bf::runtime
