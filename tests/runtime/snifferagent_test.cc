#include "runtime/snifferagent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/format.h"
#include "support/child_process.h"
#include "log/log.h"
#include "pgsql/decoder.h"
#include "runtime/locking.h"
#include "tcp/sniffer.h"
#include "support/log_capture.h"
#include "support/go_peer.h"
#include "support/temp_dir.h"
#include "api/checkin.h"
#include "peer/metrics.h"
#include "pgsql/queryevent.h"

namespace bf::runtime {
namespace {

using bf::testing::runProcess;
using bf::testing::TempDir;

const std::string kCapture = std::string(BF_TEST_DATA_DIR) + "/b1-pgbench-simple/capture.pcap";
const std::string kBinary = std::string(BF_BINARY_DIR) + "/src/main/bf-pgsql-query";

// Options of a dry run over the capture file.
SnifferAgentOptions fileOptions(const std::string& lockDir) {
  SnifferAgentOptions o;
  o.dumpFile = kCapture;
  o.binding = o.bindingText = "127.0.0.1:54329";
  o.bindings = {"127.0.0.1:54329"};
  o.hostId = 1;
  o.apiToken = "TOKEN";
  o.dryRun = true;
  // Each test passes a directory of its own, so that runs don't meet on the same instance lock.
  o.lockDir = lockDir;
  return o;
}

// Events the decoder makes of the capture file, counted without the runner.
std::size_t decodeDirectly() {
  // The counter thread has to drain while Run is decoding, because the capture holds more events
  // than the 1024 slots of this queue.
  query::QueryEventQueue q(1024);
  std::atomic<std::size_t> n{0};
  std::thread counter([&] {
    while (q.recv()) ++n;
  });
  tcp::SnifferSettings settings;
  auto s = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(kCapture, "127.0.0.1:54329", settings,
                                                        pgsql::PostgreSQLConnectionState::Factory(&q));
  // An ASSERT can't be used in a function that returns a value. After a failed open the code still
  // goes on to close the queue, without which the counter thread would never leave recv and the
  // join would hang.
  EXPECT_TRUE(s.ok());
  if (s.ok()) (*s)->Run(8000);
  // Closing ends the recv loop once the queue is empty, and the join makes the count final before
  // it is returned.
  q.close();
  counter.join();
  return n;
}

struct DrainCase {
  const char* name;
  bool blockFanout;
};

// Every event decoded from the file reaches both fan-out consumers before the
// runner returns, and the metrics task's last report counts them all.
TEST(SnifferAgentTest, ShutdownDrainsEveryQueue) {
  const std::size_t decoded = decodeDirectly();
  ASSERT_GT(decoded, 5000u);
  for (auto tc : {DrainCase{"block-fanout", true}, DrainCase{"lossy sample side", false}}) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto o = fileOptions(dir.path());
    o.blockFanout = tc.blockFanout;
    query::QueryEventQueue events(query::kQueryEventsCapacity);
    std::size_t sampleSide = 0;
    double metricsTotal = 0;
    std::size_t statsSamples = 0;
    SnifferAgentParams p;
    p.agentName = "bf-pgsql-query";
    p.version = "1.7.913";
    p.options = &o;
    p.queryEvents = &events;
    p.hooks.sampleEventsConsumer = [&](query::EventSpanQueue& q) {
      while (auto events = q.recv()) {
        // A slow consumer, 1 ms per 64 events: the lossless case must wait for it.
        for (std::size_t i = 0; i < events->size(); ++i) {
          if (++sampleSide % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
    p.hooks.statsTap = [&](const transport::Sample& s) {
      ++statsSamples;
      if (auto* pt = s.Find("agents.bf_pgsql_query.queries.tput")) metricsTotal = std::max(metricsTotal, pt->Value);
    };
    RunSnifferAgent("", pgsql::PostgreSQLConnectionState::Factory(&events), p);
    EXPECT_TRUE(events.closed());
    EXPECT_EQ(static_cast<std::size_t>(metricsTotal), decoded);
    EXPECT_GT(statsSamples, 0u);
    if (tc.blockFanout) {
      EXPECT_EQ(sampleSide, decoded);
    } else {
      EXPECT_LE(sampleSide, decoded);
    }
  }
}

// A UDP aggregator on loopback: every datagram's text.
class UdpSink {
public:
  // The port is left at 0 so that the kernel picks a free one, which getsockname then reads back
  // for port(). The reader thread starts last, when the socket and its options are ready.
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 8 << 20 asks for 8 MiB of receive buffer, so that a burst of samples is less likely to be
    // dropped before the reader gets to it. The kernel may grant less.
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // recv gives up after 100000 microseconds, a tenth of a second, so the loop gets to look at
    // stop_ even when nothing arrives. Otherwise the join in the destructor could block forever.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          std::lock_guard lock(mu_);
          text_.append(buf, static_cast<std::size_t>(n));
          // The separator keeps the end of one datagram from running into the start of the next
          // when the text is searched.
          text_ += '\n';
        }
      }
    });
  }
  // The descriptor is closed only after the reader has ended; closed earlier, its number could be
  // reused while recv still works on it.
  ~UdpSink() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, as the reader may append at the same moment.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

// The aggregator sender gets every sample made before the runner returns: the
// last one carries the total number of queries. So does a dry run (it mutes
// the API only) and a standalone agent, when aggr-uri was given.
TEST(SnifferAgentTest, AggregatorReceivesFinalSample) {
  struct Case {
    const char* name;
    bool dryRun, standalone;
  } cases[] = {{"service", false, false}, {"dry run", true, false}, {"standalone", false, true}};
  const std::size_t decoded = decodeDirectly();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSink sink;
    TempDir dir;
    auto o = fileOptions(dir.path());
    o.dryRun = c.dryRun;
    o.standalone = c.standalone;
    if (c.standalone) o.apiClient = nullptr;
    o.aggrUriGiven = true;
    o.aggrBinProto = false;
    ASSERT_TRUE(o.aggrUri.Set(bf::format("127.0.0.1:%d", sink.port())).ok());
    query::QueryEventQueue events(query::kQueryEventsCapacity);
    SnifferAgentParams p;
    p.agentName = "bf-pgsql-query";
    p.version = "1.7.913";
    p.options = &o;
    p.queryEvents = &events;
    RunSnifferAgent("", pgsql::PostgreSQLConnectionState::Factory(&events), p);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string text = sink.text();
    const std::string name = "agents.bf_pgsql_query.queries.tput ";
    double last = -1;
    for (std::size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
      last = std::max(last, std::stod(text.substr(pos + name.size())));
    }
    EXPECT_EQ(last, static_cast<double>(decoded)) << text.substr(0, 2000);
  }
}

// Without a dry run the runner keeps the link to the peer agent: the peer's
// log_min_duration_statement reaches the slow-query threshold through the
// conninfo queue, and shutdown ends the link through its exit handshake.
TEST(SnifferAgentTest, PeerLinkCarriesTheSlowQueryThreshold) {
  TempDir dir;
  auto o = fileOptions(dir.path());
  o.dryRun = false;
  o.runDir = dir.path();
  o.aggrUri.Set("127.0.0.1:9").ok();
  const std::string socketPath = peer::MetricsEndpointPath(o.runDir, o.hostId);
  std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
  bf::testing::GoPeer goPeer(socketPath);
  ASSERT_TRUE(goPeer.waitFor("listening"));
  api::checkin::ResetForTest();
  const auto oldThreshold = pgsql::ExchangeSlowQueryThreshold(kSecond);
  pgsql::ConninfoQueue conninfo(pgsql::kConninfoCapacity);
  std::thread conninfoTask([&] { pgsql::RunConninfoTask(conninfo); });

  query::QueryEventQueue events(query::kQueryEventsCapacity);
  SnifferAgentParams p;
  p.agentName = "bf-pgsql-query";
  p.version = "1.7.913";
  p.options = &o;
  p.queryEvents = &events;
  p.conninfo = &conninfo;
  // The sample side waits here until the peer's setting has arrived, so the
  // link is still up when it is sent.
  Channel<bool> applied(0);
  p.hooks.sampleEventsConsumer = [&](query::EventSpanQueue& q) {
    (void)applied.recv();
    while (q.recv()) {
    }
  };
  std::thread runner([&] { RunSnifferAgent("", pgsql::PostgreSQLConnectionState::Factory(&events), p); });
  ASSERT_TRUE(goPeer.waitFor("accepted"));
  goPeer.command("send 1 log_min_duration_statement 5");
  ASSERT_TRUE(goPeer.waitFor("sent"));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
  while (pgsql::SlowQueryThreshold().nanoseconds() != 5 * kMillisecond.nanoseconds() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(pgsql::SlowQueryThreshold().nanoseconds(), 5 * kMillisecond.nanoseconds());
  applied.close();
  runner.join();
  EXPECT_EQ(api::checkin::Get("connectToMetrics"), "ExitedOK");
  EXPECT_TRUE(goPeer.waitFor("closed"));
  conninfo.close();
  conninfoTask.join();
  pgsql::ExchangeSlowQueryThreshold(oldThreshold);
  api::checkin::ResetForTest();
}

// A ticker subscriber that never ends stalls the shutdown: the guard names it
// and ends the process with code 0 four seconds after the ticker stopped.
TEST(SnifferAgentTest, StalledShutdownGuard) {
  TempDir dir;
  auto o = fileOptions(dir.path());
  query::QueryEventQueue events(query::kQueryEventsCapacity);
  bf::testing::LogCapture logs;
  analytics::SubscriberPtr stuck;
  std::vector<int> exits;
  SnifferAgentParams p;
  p.agentName = "bf-pgsql-query";
  p.version = "1.7.913";
  p.options = &o;
  p.queryEvents = &events;
  // The subscription is kept in the test and nothing serves it, so the ticker still counts it as
  // active at shutdown.
  p.hooks.ticker = [&](const std::shared_ptr<analytics::Ticker>& t) { stuck = t->Subscribe("Stuck"); };
  // Stands in for ending the process: it records the code and removes the obstacle. The comparison
  // below also proves that the guard fired exactly once.
  p.hooks.exit = [&](int code) {
    exits.push_back(code);
    stuck->Unsubscribe();  // lets this test's runner finish instead
  };
  const auto start = SteadyClock::now();
  RunSnifferAgent("", pgsql::PostgreSQLConnectionState::Factory(&events), p);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(logs.contains("bf-pgsql-query version 1.7.913 exiting main. Some tickers didn't exit: [Stuck]"));
}

TEST(SnifferAgentTest, StartupLine) {
  SnifferAgentOptions o;
  o.bindingText = "127.0.0.1:54329";
  o.hostId = 7;
  EXPECT_EQ(StartupLine("bf-pgsql-query", "1.7.913", o),
            "bf-pgsql-query version 1.7.913 (sync/1) on host 7 starting, binding to 127.0.0.1:54329 (IPv6 "
            "auto->disabled) maxConn=8000 maxDigestSlots=20000, sending to "
            "[/var/run/brackenfold/bf-aggregator/ipc.gob 127.0.0.1:8034] and https://api.brackenfold.com/api");
  // Both the ipv6 flag and the supportIpv6 setting are changed here, and the text goes from
  // "auto->disabled" to "enabled".
  o.ipv6 = true;
  ASSERT_TRUE(o.supportIpv6.Set("true").ok());
  // The line shows the exponent: 3 is printed as 2**3, a factor of 8. With the defaults above, the
  // subsampling part is left out.
  o.captureSubsampling = 3;
  o.captureMode = "async";
  const auto line = StartupLine("a", "1", o);
  EXPECT_NE(line.find("(async/1)"), std::string::npos) << line;
  EXPECT_NE(line.find("(IPv6 enabled) maxConn"), std::string::npos) << line;
  EXPECT_NE(line.find("maxDigestSlots=20000, subsampling 2**3, sending to"), std::string::npos) << line;
}

// The agent binary as a user runs it.
class AgentRunProcess : public ::testing::Test {
protected:
  void SetUp() override {
    struct stat st {};
    // A skip in SetUp also keeps the test body from running, so a build without the binary doesn't
    // fail these tests.
    if (stat(kBinary.c_str(), &st) != 0) GTEST_SKIP() << kBinary << " is not built";
  }
};

void expectCleanFileRun(const bf::testing::ProcResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("bf-pgsql-query version 1.7.913 (sync/1) on host 1 starting, binding to 127.0.0.1:54329"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("creating bf-pgsql-query sniffer agent for file: " + kCapture), std::string::npos) << r.err;
  // The newline right after "main" matters: a stalled shutdown writes "exiting main. Some tickers
  // didn't exit" instead.
  EXPECT_NE(r.err.find("bf-pgsql-query version 1.7.913 exiting main\n"), std::string::npos) << r.err;
}

// The same settings go in three ways, with names that correspond: --dump-file, BF_DUMP_FILE and
// the JSON key "dump-file". The runs share one lock directory, so each also depends on the one
// before having released its lock.
TEST_F(AgentRunProcess, CaptureFileFromEverySource) {
  TempDir dir;
  const std::string lock = dir.path() + "/lock";
  {
    SCOPED_TRACE("command line");
    expectCleanFileRun(runProcess(
        {kBinary, "-config-file=", "--dump-file", kCapture, "--binding", "127.0.0.1:54329", "--host-id", "1",
         "--api-token", "TOKEN", "--fetch-config=false", "--dry-run", "--log-type=stderr", "--lock-dir", lock},
        {"__BF_SUPERVISOR="}));
  }
  {
    SCOPED_TRACE("environment");
    expectCleanFileRun(runProcess({kBinary, "-config-file="},
                                  {"__BF_SUPERVISOR=", "BF_DUMP_FILE=" + kCapture, "BF_BINDING=127.0.0.1:54329",
                                   "BF_HOST_ID=1", "BF_API_TOKEN=TOKEN", "BF_FETCH_CONFIG=false", "BF_DRY_RUN=true",
                                   "BF_LOG_TYPE=stderr", "BF_LOCK_DIR=" + lock}));
  }
  {
    SCOPED_TRACE("configuration file");
    const std::string conf = dir.file("agent.conf", R"({"dump-file": ")" + kCapture +
                                                        R"(", "binding": "127.0.0.1:54329", "host-id": 1,
        "api-token": "TOKEN", "fetch-config": false, "dry-run": true, "log-type": "stderr", "lock-dir": ")" +
                                                        lock + R"("})");
    expectCleanFileRun(runProcess({kBinary, "-config-file=" + conf}, {"__BF_SUPERVISOR="}));
  }
}

// The lock is taken in capture-file mode too: a second instance on the same
// lock directory and host id ends with code 5.
TEST_F(AgentRunProcess, SecondInstanceOnSameLock) {
  TempDir dir;
  const std::string lock = dir.path() + "/lock";
  // The test process plays the first instance and holds the lock while the child runs. The name is
  // the agent name, an underscore and the host id, so --host-id 1 below meets "bf-pgsql-query_1".
  ASSERT_TRUE(LockProcess(lock, "bf-pgsql-query_1").ok());
  auto r =
      runProcess({kBinary, "-config-file=", "--dump-file", kCapture, "--binding", "127.0.0.1:54329", "--host-id", "1",
                  "--api-token", "TOKEN", "--fetch-config=false", "--dry-run", "--log-type=stderr", "--lock-dir", lock},
                 {"__BF_SUPERVISOR="});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find("another instance appears to be running"), std::string::npos) << r.err;
}

// Device mode on the loopback device runs until interrupted; the interrupt
// ends it with code 0 (no API client: no shutdown event is sent).
using LiveAgentRunProcess = AgentRunProcess;

TEST_F(LiveAgentRunProcess, InterruptEndsWithCode0) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs capture rights";
  TempDir dir;
  // timeout sends SIGINT after 3 seconds, and --preserve-status passes on the agent's own exit
  // code in place of timeout's 124.
  auto r = runProcess({"/usr/bin/timeout",
                       "--preserve-status",
                       "-s",
                       "INT",
                       "3",
                       kBinary,
                       "-config-file=",
                       "--capture-device",
                       "lo",
                       "--binding",
                       "127.0.0.1:54329",
                       "--host-id",
                       "1",
                       "--api-token",
                       "TOKEN",
                       "--fetch-config=false",
                       "--dry-run",
                       "--log-type=stderr",
                       "--lock-dir",
                       dir.path() + "/lock"},
                      {"__BF_SUPERVISOR="});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("creating bf-pgsql-query sniffer agent for device 1 of 1: lo("), std::string::npos) << r.err;
  // A dry run's client is read-only: the shutdown event "goes out" at once.
  EXPECT_NE(r.err.find("bf-pgsql-query version 1.7.913 exiting on interrupt [event:sent]\n"), std::string::npos)
      << r.err;
  // The signal handler ends the process itself, so the runner's closing line must be absent.
  EXPECT_EQ(r.err.find("exiting main"), std::string::npos) << "no orderly shutdown on a signal";
}

}  // namespace
}  // namespace bf::runtime

namespace bf::runtime {
namespace {

// With no matching device a dry run logs the binding and stops in order.
TEST_F(LiveAgentRunProcess, NoMatchingDeviceStopsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs capture rights";
  TempDir dir;
  auto r = runProcess({kBinary, "-config-file=", "--capture-device", "nosuchdev0", "--binding", "127.0.0.1:54329",
                       "--host-id", "1", "--api-token", "TOKEN", "--fetch-config=false", "--dry-run",
                       "--log-type=stderr", "--lock-dir", dir.path() + "/lock"},
                      {"__BF_SUPERVISOR="});
  // Finding no device is not an error here: the agent isn't interrupted but returns by itself,
  // which is why "exiting main" is expected, unlike in the interrupt test.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Capture devices (1) can be: [nosuchdev0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No capture device matched binding=127.0.0.1:54329\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bf-pgsql-query version 1.7.913 exiting main\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace bf::runtime
