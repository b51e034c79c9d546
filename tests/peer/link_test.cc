// The peer link: endpoint names, the connect rule, and the link body against
// the Go stand-in of the peer agent (reconnects, exit codes, check-in words,
// server settings in and samples out).

#include "peer/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "api/checkin.h"
#include "common/panic.h"
#include "peer/metrics.h"
#include "pgsql/queryevent.h"
#include "runtime/robustly.h"
#include "support/go_peer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace bf::peer {
namespace {

namespace checkin = api::checkin;
using bf::testing::GoPeer;
using bf::testing::LogCapture;
using namespace std::chrono_literals;
using bf::testing::TempDir;

TEST(PeerEndpoint, NameRule) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: "invalid socket name"
  };
  const Case cases[] = {
      {"/var/run/brackenfold/bf-pgsql-metrics_7/ipc", "var_run_brackenfold_bf_pgsql_metrics_7_ipc"},
      {"  /Run//Dir./x  ", "run_dir_x"},
      {"a/", "a_"},
      {"\xc3\x9c" "ber", "ber"},
      {"", nullptr},
      {" / -_ ", nullptr},
      {"/run/a?b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto n = EndpointName(c.path);
    if (c.name) {
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(*n, c.name);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text(), "invalid socket name");
    }
  }
  EXPECT_EQ(MetricsEndpointPath("/var/run/brackenfold", 7), "/var/run/brackenfold/bf-pgsql-metrics_7/ipc");
  EXPECT_EQ(MetricsEndpointPath("/var/run/brackenfold/", 7), "/var/run/brackenfold/bf-pgsql-metrics_7/ipc");
  EXPECT_FALSE(ResolveEndpoint("/" + std::string(200, 'a')).ok());
  EXPECT_EQ(*ResolveEndpoint(" /tmp/x "), "/tmp/x");
}

TEST(PeerConnect, RetriesForAtMost100msThenTimesOut) {
  TempDir dir("bf-peer");
  const std::string missing = dir.path() + "/none";
  // A socket file nobody listens on any more.
  const std::string stale = dir.path() + "/stale";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
  }
  for (const auto& path : {missing, stale}) {
    SCOPED_TRACE(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto c = Connect(path, LinkClock::Real());
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "Timed out waiting for pipe '" + path + "' to come available");
    EXPECT_GE(took, 95ms);
    EXPECT_LT(took, 400ms);
  }
  // Any other error comes back at once.
  const std::string file = dir.path() + "/file";
  { std::ofstream(file) << "x"; }
  const auto t0 = std::chrono::steady_clock::now();
  auto c = Connect(file + "/ipc", LinkClock::Real());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text().find("Not a directory"), std::string::npos) << c.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
}

// A clock whose sleeps take no time: minutes of failed dials in a moment.
LinkClock fakeClock(std::shared_ptr<std::atomic<std::int64_t>> ns) {
  LinkClock c;
  c.now = [ns] { return SteadyClock::time_point(std::chrono::nanoseconds(ns->load())); };
  c.sleep = [ns](Duration d, Channel<bool>&) {
    ns->fetch_add(d.nanoseconds());
    std::this_thread::yield();
  };
  return c;
}

struct LinkFixture : ::testing::Test {
  void SetUp() override { checkin::ResetForTest(); }
  void TearDown() override { checkin::ResetForTest(); }

  static bool waitWord(const std::string& task, const std::string& word, std::chrono::milliseconds t = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < deadline) {
      if (checkin::Get(task) == word) return true;
      std::this_thread::sleep_for(2ms);
    }
    return checkin::Get(task) == word;
  }
  TempDir dir{"bf-peer"};
  std::string socketPath() const { return MetricsEndpointPath(dir.path(), 7); }
  void makeSocketDir() const { std::filesystem::create_directories(std::filesystem::path(socketPath()).parent_path()); }
};

// Runs ConnectToMetrics on its own task, as the runner does, and takes its
// exit signals.
struct RunningLink {
  RunningLink(std::shared_ptr<SamplesQueue> samples, const std::string& runDir,
              std::shared_ptr<ConninfoQueue> conninfo, LinkOptions options = {}) {
    task = std::thread([=, this] { ConnectToMetrics(samples, runDir, 7, conninfo, handover, options); });
    signals = *handover.recv();
  }
  /// Asks the link to stop and waits until it did.
  void stop() {
    signals.exitRequest->close();
    waitCompleted();
  }
  bool waitCompleted(Duration t = 5 * kSecond) {
    bool unused;
    const bool done = signals.exitCompleted->chan().recvFor(unused, t) == RecvStatus::Closed;
    if (done && task.joinable()) task.join();
    return done;
  }
  ~RunningLink() {
    if (task.joinable()) stop();
  }
  ExitHandover handover{0};
  ExitHandshake signals;
  std::thread task;
};

TEST_F(LinkFixture, WithoutPeerReportsErrorWarnsOncePer240DialsAndLeavesSamplesQueued) {
  LogCapture logs;
  auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
  LinkOptions options;
  options.clock = fakeClock(ns);
  auto samples = std::make_shared<SamplesQueue>(3);
  auto conninfo = std::make_shared<ConninfoQueue>(8);
  RunningLink link(samples, dir.path(), conninfo, options);
  ASSERT_TRUE(waitWord("connectToMetrics", "Error"));
  // 250 ms pause plus the 100 ms connect budget per failure: 480 failures
  // pass 168 s of the fake clock.
  const std::int64_t twoRounds = 480LL * 350 * 1'000'000;
  while (ns->load() < twoRounds) std::this_thread::sleep_for(1ms);
  link.stop();
  int warnings = 0;
  for (const auto& l : logs.lines())
    if (l.find("error dialing connection: Timed out waiting for pipe '" + socketPath() + "'") != std::string::npos)
      ++warnings;
  const std::int64_t dials = ns->load() / (350LL * 1'000'000);
  EXPECT_EQ(warnings, dials / 240);
  EXPECT_GE(warnings, 2);
  // Nobody reads samples while there is no peer: the producer's non-waiting
  // send fails once the queue is full.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(samples->trySend(api::QuerySample{}));
  EXPECT_FALSE(samples->trySend(api::QuerySample{}));
  EXPECT_EQ(checkin::Get("connectToMetrics"), "Exited");
  EXPECT_EQ(checkin::Get("collectServerVars"), "");
}

TEST_F(LinkFixture, CarriesSettingsInAndSamplesOutAndReconnects) {
  makeSocketDir();
  GoPeer peer(socketPath());
  ASSERT_TRUE(peer.waitFor("listening"));
  auto samples = std::make_shared<SamplesQueue>(16);
  auto conninfo = std::make_shared<ConninfoQueue>(16);
  RunningLink link(samples, dir.path(), conninfo);
  ASSERT_TRUE(peer.waitFor("accepted"));
  ASSERT_TRUE(waitWord("connectToMetrics", "OK"));

  // Type 0 is dropped without a word; the others reach the queue in order.
  LogCapture logs;
  for (const char* cmd : {"send 0 dropped x", "send 2 server_version 16", "send 1 log_min_duration_statement 5"}) {
    peer.command(cmd);
    ASSERT_TRUE(peer.waitFor("sent"));
  }
  tcp::MetricAgentData d;
  ASSERT_EQ(conninfo->recvFor(d, 5 * kSecond), RecvStatus::Ok);
  EXPECT_EQ(d.Type, 2);
  EXPECT_EQ(d.Name, "server_version");
  ASSERT_EQ(conninfo->recvFor(d, 5 * kSecond), RecvStatus::Ok);
  EXPECT_EQ(d.Type, 1);
  EXPECT_EQ(d.Name, "log_min_duration_statement");
  EXPECT_EQ(d.Value, "5");
  EXPECT_EQ(conninfo->size(), 0u);
  EXPECT_EQ(checkin::Get("collectServerVars"), "OK");
  EXPECT_EQ(logs.text(), "");

  api::QuerySample s;
  s.Query = 42;
  s.Text = "SELECT pg_sleep(0.01)";
  ASSERT_TRUE(samples->send(s));
  auto line = peer.waitFor("sample ");
  ASSERT_TRUE(line);
  auto j = nlohmann::json::parse(line->substr(7));
  EXPECT_EQ(j["Query"], 42);
  EXPECT_EQ(j["Text"], api::Base64(s.Text));
  ASSERT_TRUE(waitWord("forwardSamples", "OK"));

  // The peer goes away: both functions end, the link dials again and is back
  // within one pause of the peer's return, on a fresh stream.
  peer.command("drop");
  ASSERT_TRUE(peer.waitFor("dropped"));
  ASSERT_TRUE(waitWord("connectToMetrics", "Error"));
  EXPECT_EQ(checkin::Get("collectServerVars"), "Exited");
  const auto back = std::chrono::steady_clock::now();
  peer.command("listen");
  ASSERT_TRUE(peer.waitFor("accepted"));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 600ms);
  s.Query = 43;
  ASSERT_TRUE(samples->send(s));
  line = peer.waitFor("sample ");
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(line->substr(7))["Query"], 43);
  EXPECT_TRUE(waitWord("connectToMetrics", "OK"));

  link.stop();
  EXPECT_EQ(checkin::Get("connectToMetrics"), "ExitedOK");
  EXPECT_EQ(checkin::Get("forwardSamples"), "ExitedOK");
}

TEST_F(LinkFixture, ClosingSamplesStopsTheLinkWithoutExitRequest) {
  makeSocketDir();
  GoPeer peer(socketPath());
  ASSERT_TRUE(peer.waitFor("listening"));
  auto samples = std::make_shared<SamplesQueue>(4);
  auto conninfo = std::make_shared<ConninfoQueue>(4);
  RunningLink link(samples, dir.path(), conninfo);
  ASSERT_TRUE(peer.waitFor("accepted"));
  ASSERT_TRUE(samples->send(api::QuerySample{}));
  samples->close();
  ASSERT_TRUE(link.waitCompleted());
  EXPECT_FALSE(link.signals.exitRequest->closed());
  // Both functions had ended before exit completed.
  EXPECT_EQ(checkin::Get("forwardSamples"), "ExitedOK");
  // The link closed the connection under it: a read error like any other.
  EXPECT_EQ(checkin::Get("collectServerVars"), "Exited");
  EXPECT_EQ(checkin::Get("connectToMetrics"), "ExitedOK");
  EXPECT_TRUE(peer.waitFor("sample "));
}

TEST_F(LinkFixture, WithoutSamplingOnlyCollectServerVarsRunsUntilExitRequest) {
  makeSocketDir();
  GoPeer peer(socketPath());
  ASSERT_TRUE(peer.waitFor("listening"));
  auto conninfo = std::make_shared<ConninfoQueue>(4);
  RunningLink link(nullptr, dir.path(), conninfo);
  ASSERT_TRUE(peer.waitFor("accepted"));
  peer.command("send 1 a b");
  ASSERT_TRUE(peer.waitFor("sent"));
  tcp::MetricAgentData d;
  ASSERT_EQ(conninfo->recvFor(d, 5 * kSecond), RecvStatus::Ok);
  EXPECT_EQ(checkin::Get("forwardSamples"), "");
  EXPECT_FALSE(link.waitCompleted(300 * kMillisecond));
  link.stop();
  EXPECT_EQ(checkin::Get("connectToMetrics"), "ExitedOK");
  EXPECT_TRUE(peer.waitFor("closed"));
}

TEST_F(LinkFixture, ExitCodesOneAndTwo) {
  makeSocketDir();
  GoPeer peer(socketPath());
  ASSERT_TRUE(peer.waitFor("listening"));
  std::atomic<int> onceRuns{0}, otherRuns{0};
  auto once = [&](const ConnPtr&, const SignalPtr&) -> CommFuncExitcode {
    ++onceRuns;
    return kCommDone;
  };
  // Ends its connection twice (code 0), then stops the link (code 2).
  auto other = [&](const ConnPtr&, const SignalPtr&) -> CommFuncExitcode {
    return ++otherRuns < 3 ? kCommReconnect : kCommStop;
  };
  Link link = ConnectAgents(socketPath(), "", {once, other});
  bool unused;
  ASSERT_EQ(link.exitCompleted->chan().recvFor(unused, 5 * kSecond), RecvStatus::Closed);
  link.task.join();
  EXPECT_EQ(onceRuns, 1);  // dropped after its first return
  EXPECT_EQ(otherRuns, 3);
  EXPECT_FALSE(link.exitRequest->closed());

  // Every function done for good ends the link as well.
  Link done = ConnectAgents(socketPath(), "", {once});
  ASSERT_EQ(done.exitCompleted->chan().recvFor(unused, 5 * kSecond), RecvStatus::Closed);
  done.task.join();

  // No functions: completed at once, nothing started.
  Link none = ConnectAgents(socketPath(), "x", {});
  EXPECT_TRUE(none.exitCompleted->closed());
  EXPECT_FALSE(none.task.joinable());
  EXPECT_EQ(checkin::Get("x"), "");
}

TEST_F(LinkFixture, PanicInsideTheLinkIsContainedAndTheLinkRestarts) {
  makeSocketDir();
  GoPeer peer(socketPath());
  ASSERT_TRUE(peer.waitFor("listening"));
  std::atomic<int> runs{0};
  auto fn = [&](const ConnPtr&, const SignalPtr&) -> CommFuncExitcode {
    if (++runs == 1) bf::panic("link function fault");
    return kCommStop;
  };
  std::vector<std::string> reports;
  std::mutex mu;
  LinkOptions options;
  options.runner = [&](std::function<void()> body) {
    return std::thread([&, body] {
      runtime::RunOptions ro;
      ro.PrintStack = true;
      ro.Logger = [&](const std::string& r) {
        std::lock_guard lock(mu);
        reports.push_back(r);
      };
      runtime::Run(body, &ro);
    });
  };
  Link link = ConnectAgents(socketPath(), "connectToMetrics", {fn}, options);
  bool unused;
  ASSERT_EQ(link.exitCompleted->chan().recvFor(unused, 5 * kSecond), RecvStatus::Closed);
  link.task.join();
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("link function fault"), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace bf::peer

namespace bf::peer {
namespace {

// A peer that answers every connection with a huge message length, or with
// bytes that are no value stream: the link redials after a pause doubling
// from 250 ms to 4 s, and says so once a minute with a count.
TEST_F(LinkFixture, HostilePeerIsRedialledWithBackoffAndBoundedWarnings) {
  for (const char* mode : {"huge", "garbage"}) {
    SCOPED_TRACE(mode);
    checkin::ResetForTest();
    makeSocketDir();
    GoPeer peer(socketPath());
    ASSERT_TRUE(peer.waitFor("listening"));
    peer.command(std::string("hostile ") + mode);
    // The link must not dial before the peer has turned hostile: its first
    // connection would then be a friendly one that stays open.
    ASSERT_TRUE(peer.waitFor("hostile"));
    LogCapture logs;
    auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
    auto pauses = std::make_shared<std::vector<std::int64_t>>();
    auto pausesMu = std::make_shared<std::mutex>();
    LinkOptions options;
    options.clock = fakeClock(ns);
    const auto advance = options.clock->sleep;
    options.clock->sleep = [=](Duration d, Channel<bool>& interrupt) {
      {
        std::lock_guard lock(*pausesMu);
        pauses->push_back(d.nanoseconds() / 1'000'000);
      }
      advance(d, interrupt);
    };
    auto conninfo = std::make_shared<ConninfoQueue>(8);
    RunningLink link(nullptr, dir.path(), conninfo, options);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(peer.waitFor("accepted")) << i;
    link.stop();
    std::vector<std::int64_t> seen;
    {
      std::lock_guard lock(*pausesMu);
      seen = *pauses;
    }
    ASSERT_GE(seen.size(), 29u);
    const std::vector<std::int64_t> first(seen.begin(), seen.begin() + 7);
    EXPECT_EQ(first, (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 4000, 4000}));
    // 29 pauses are more than a minute and a half of the link's clock: two or
    // three warnings, the later ones counting those held back.
    int warnings = 0;
    bool counted = false;
    for (const auto& l : logs.lines()) {
      if (l.find("error reading server vars: ") == std::string::npos) continue;
      ++warnings;
      counted = counted || l.find(" more like it held back since the last one)") != std::string::npos;
      EXPECT_LT(l.size(), 600u);
    }
    EXPECT_GE(warnings, 2);
    EXPECT_LE(warnings, 3);
    EXPECT_TRUE(counted);
  }
}

// A flood of one server variable writes one line a minute, not one per
// message.
TEST_F(LinkFixture, FloodOfServerVariablesLogsOnceAMinuteWithACount) {
  makeSocketDir();
  GoPeer peer(socketPath());
  ASSERT_TRUE(peer.waitFor("listening"));
  auto ns = std::make_shared<std::atomic<std::int64_t>>(0);
  pgsql::SetConninfoLogClockForTest([ns] { return SteadyClock::time_point(std::chrono::nanoseconds(ns->load())); });
  LogCapture logs;
  auto conninfo = std::make_shared<ConninfoQueue>(512);
  std::atomic<int> applied{0};
  std::thread apply([&] {
    while (auto d = conninfo->recv()) {
      pgsql::ApplyConninfo(*d);
      ++applied;
    }
  });
  {
    RunningLink link(nullptr, dir.path(), conninfo);
    ASSERT_TRUE(peer.waitFor("accepted"));
    peer.command("flood 20000 server_version 16.4");
    ASSERT_TRUE(peer.waitFor("sent", 30s));
    while (applied.load() < 20000) std::this_thread::sleep_for(1ms);
    ns->fetch_add(61LL * 1'000'000'000);
    peer.command("send 1 server_version 16.4");
    ASSERT_TRUE(peer.waitFor("sent"));
    while (applied.load() < 20001) std::this_thread::sleep_for(1ms);
    link.stop();
  }
  conninfo->close();
  apply.join();
  pgsql::SetConninfoLogClockForTest({});
  std::vector<std::string> lines;
  for (const auto& l : logs.lines()) {
    if (l.find("MetricAgentVariable [server_version]=[16.4]") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u) << logs.text().substr(0, 2000);
  EXPECT_NE(lines[1].find("(19999 more like it held back since the last one)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace bf::peer
