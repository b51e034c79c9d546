#include "tcp/watchdog.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/log_capture.h"
#include "tcp/netdevice.h"
#include "tcp/sniffer.h"

namespace bf::tcp {
namespace {

capture::Interface iface(const char* name, std::vector<const char*> addrs, bool loopback = false) {
  capture::Interface i;
  i.Name = name;
  i.Flags = capture::kIfaceUp | (loopback ? capture::kIfaceLoopback : 0);
  for (const char* a : addrs) {
    capture::IpAddress ip;
    EXPECT_EQ(inet_pton(AF_INET, a, ip.bytes.data()), 1);
    ip.size = 4;
    i.Addresses.push_back(ip);
  }
  return i;
}

// One watchdog on its own thread, driven minute by minute. Ticks are handed
// over one at a time, so a tick accepted means the previous minute was
// checked without stopping; stopping closes the tick queue, which makes the
// next hand-over fail.
class WatchdogRun {
public:
  explicit WatchdogRun(std::string bindings, bool withExitHook = true, std::function<void()> exitHookBody = {})
      : bindings_(std::move(bindings)) {
    WatchdogReport report;
    report.Ok = [this] { record("ok"); };
    report.Error = [this](const std::string& text) { record("error:" + text); };
    std::function<void()> exitHook;
    if (withExitHook) {
      exitHook = [this, body = std::move(exitHookBody)] {
        {
          std::lock_guard lock(mu_);
          ++exitHookCalls_;
        }
        if (body) body();
      };
    }
    WatchdogHooks hooks;
    hooks.ticks = ticks_;
    hooks.exit = [this](int code) {
      std::lock_guard lock(mu_);
      exits_.push_back(code);
      cv_.notify_all();
    };
    hooks.after = [this](Duration d, std::function<void()> fn) {
      std::lock_guard lock(mu_);
      delay_ = d;
      delayed_ = std::move(fn);
      ticks_->close();
      cv_.notify_all();
    };
    hooks.minuteStarted = [this] {
      Minute m;
      {
        std::lock_guard lock(mu_);
        if (!plan_.empty()) {
          m = std::move(plan_.front());
          plan_.pop_front();
        }
      }
      if (m.before) m.before();
      markSeenForTest(m.requests, m.responses);
    };
    // The watchdog stops the sniffers from a thread of its own that nothing
    // joins: the hook's state outlives this fixture.
    hooks.stopSniffers = [stops = stops_] {
      std::lock_guard lock(stops->mu);
      ++stops->count;
      stops->cv.notify_all();
    };
    thread_ = std::thread([this, report, exitHook, hooks] {
      Watchdog({}, bindings_, false, quit_, report, exitHook, hooks);
    });
  }
  ~WatchdogRun() {
    quit_->close();
    runDelayedExit();
    if (thread_.joinable()) thread_.join();
  }

  /// Hands over the next minute's tick; false once the watchdog stopped.
  /// `before` runs on the watchdog's thread as the minute starts.
  bool tick(bool requests, bool responses, std::function<void()> before = {}) {
    {
      std::lock_guard lock(mu_);
      plan_.push_back(Minute{requests, responses, std::move(before)});
    }
    return ticks_->send(Time::now());
  }
  /// Ticks until the watchdog stops; the number of minutes it took (0: none within `limit`).
  int ticksUntilStop(bool requests, bool responses, int limit) {
    for (int k = 1; k <= limit + 1; ++k) {
      if (!tick(requests, responses)) return k - 1;
    }
    return 0;
  }
  void quit() { quit_->close(); }

  /// Waits for the decision to stop and returns its exit delay.
  Duration stopDelay() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return delay_.has_value(); });
    return delay_.value_or(Duration());
  }
  /// Runs the scheduled exit as its timer would.
  void runDelayedExit() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::exchange(delayed_, nullptr);
    }
    if (fn) fn();
  }
  void join() { thread_.join(); }
  void waitStopAll() {
    std::unique_lock lock(stops_->mu);
    stops_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return stops_->count > 0; });
  }

  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  int exitHookCalls() {
    std::lock_guard lock(mu_);
    return exitHookCalls_;
  }
  int stopAlls() {
    std::lock_guard lock(stops_->mu);
    return stops_->count;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

private:
  void record(std::string r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
  }

  std::string bindings_;
  std::shared_ptr<Channel<Time>> ticks_ = std::make_shared<Channel<Time>>(0);
  std::shared_ptr<Channel<bool>> quit_ = std::make_shared<Channel<bool>>(0);
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Duration> delay_;
  std::function<void()> delayed_;
  std::vector<int> exits_;
  int exitHookCalls_ = 0;
  struct Stops {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<Stops> stops_ = std::make_shared<Stops>();
  std::vector<std::string> reports_;
  // What each coming minute brings.
  struct Minute {
    bool requests = false;
    bool responses = false;
    std::function<void()> before;
  };
  std::deque<Minute> plan_;
  std::thread thread_;
};

// Whether a WARN line holds `text`.
bool warned(const testing::LogCapture& log, const std::string& text) {
  for (const auto& line : log.lines()) {
    if (line.find("[WARN]") != std::string::npos && line.find(text) != std::string::npos) return true;
  }
  return false;
}

class WatchdogTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetDeviceListForTest(std::vector<capture::Interface>{iface("lo", {"127.0.0.1"}, true), iface("eth0", {"10.0.0.5"})});
    (void)takeResponseSeen();
    (void)takeRequestSeen();
  }
  void TearDown() override { SetDeviceListForTest(std::nullopt); }
};

TEST_F(WatchdogTest, RequestsOnlyForSixtyOneMinutesEndTheAgent) {
  testing::LogCapture log(log::DEBUG);
  WatchdogRun run("0.0.0.0:5432");
  // Requests in one minute and responses in the next make a complete
  // exchange: the request flag waits for its answer.
  ASSERT_TRUE(run.tick(true, false));
  ASSERT_TRUE(run.tick(false, true));
  ASSERT_TRUE(run.tick(true, true));
  EXPECT_EQ(run.ticksUntilStop(true, false, 61), 61);
  EXPECT_EQ(run.stopDelay(), kStopExitDelay);
  EXPECT_TRUE(warned(log, "No sniffer activity in 61 minutes, forcing agent exit"));
  EXPECT_TRUE(log.contains("Network watchdog inactivityMinutes = 60"));
  run.waitStopAll();  // after the exit hook
  EXPECT_EQ(run.exitHookCalls(), 1);
  EXPECT_EQ(run.stopAlls(), 1);

  // The "Pcap" state: OK while both directions are seen; an error from the
  // second quiet minute on (the first may just be a quiet minute).
  const auto reports = run.reports();
  ASSERT_EQ(reports.size(), 2u + 60u);
  EXPECT_EQ(reports[0], "ok");
  EXPECT_EQ(reports[1], "ok");
  for (std::size_t k = 2; k < reports.size(); ++k) EXPECT_EQ(reports[k], "error:") << k;

  EXPECT_TRUE(run.exits().empty());
  run.quit();  // the runner's sniffers have returned
  run.runDelayedExit();
  run.join();
  EXPECT_EQ(run.exits(), std::vector<int>{0});
  EXPECT_TRUE(log.contains("BreakLoop worked"));
}

TEST_F(WatchdogTest, BindingsThatNeverResolveWarnAtTheFifteenthMinute) {
  testing::LogCapture log;
  WatchdogRun run("not-a-binding");
  EXPECT_EQ(run.ticksUntilStop(true, true, 15), 15);
  EXPECT_EQ(run.stopDelay(), kStopExitDelay);
  EXPECT_TRUE(warned(log, "Could not resolve bindings")) << log.text();
  EXPECT_EQ(run.exitHookCalls(), 0);
}

TEST_F(WatchdogTest, BindingsThatStopResolvingWarnAtTheFifteenthMinute) {
  testing::LogCapture log;
  const std::string before = computeCurrentBindings({}, "10.0.0.5:5432", false);
  ASSERT_NE(before, "");
  WatchdogRun run("10.0.0.5:5432");
  ASSERT_TRUE(run.tick(true, true));
  // Every device gone as the next minute starts.
  ASSERT_TRUE(run.tick(true, true, [] { SetDeviceListForTest(std::vector<capture::Interface>{}); }));
  EXPECT_EQ(run.ticksUntilStop(true, true, 15), 14);  // 15 with the first
  EXPECT_TRUE(warned(log, "Bindings ([]/10.0.0.5:5432/false) changed from {" + before + "} to {unresolvable}"))
      << log.text();
}

TEST_F(WatchdogTest, ResolvedAgainBeforeTheLimitStartsTheCountAfresh) {
  testing::LogCapture log;
  WatchdogRun run("10.0.0.5:5432");
  const auto all = std::vector<capture::Interface>{iface("lo", {"127.0.0.1"}, true), iface("eth0", {"10.0.0.5"})};
  auto none = [] { SetDeviceListForTest(std::vector<capture::Interface>{}); };
  ASSERT_TRUE(run.tick(true, true, none));
  for (int k = 1; k < 14; ++k) ASSERT_TRUE(run.tick(true, true)) << k;
  ASSERT_TRUE(run.tick(true, true, [all] { SetDeviceListForTest(all); }));
  ASSERT_TRUE(run.tick(true, true, none));
  EXPECT_EQ(run.ticksUntilStop(true, true, 15), 14);
}

TEST_F(WatchdogTest, NewAddressOnAWatchedDeviceEndsTheAgentAtTheNextMinute) {
  testing::LogCapture log;
  const std::string before = computeCurrentBindings({}, "0.0.0.0:5432", false);
  WatchdogRun run("0.0.0.0:5432");
  const auto added =
      std::vector<capture::Interface>{iface("lo", {"127.0.0.1"}, true), iface("eth0", {"10.0.0.5", "10.0.0.6"})};
  ASSERT_TRUE(run.tick(true, true));
  ASSERT_TRUE(run.tick(true, true, [added] { SetDeviceListForTest(added); }));
  EXPECT_FALSE(run.tick(true, true));  // stopped at the minute of the change
  const std::string after = computeCurrentBindings({}, "0.0.0.0:5432", false);
  ASSERT_NE(after.find("10.0.0.6:5432"), std::string::npos) << after;
  EXPECT_EQ(run.stopDelay(), kStopExitDelay);
  EXPECT_TRUE(warned(log, "Bindings ([]/0.0.0.0:5432/false) changed from {" + before + "} to {" + after + "}"))
      << log.text();
}

TEST_F(WatchdogTest, QuitStopsTheSniffersAndExitsAfterTenSeconds) {
  testing::LogCapture log(log::DEBUG);
  WatchdogRun run("0.0.0.0:5432");
  ASSERT_TRUE(run.tick(true, true));
  run.quit();
  EXPECT_EQ(run.stopDelay(), kQuitExitDelay);
  run.waitStopAll();
  EXPECT_TRUE(log.contains("Network watchdog was asked to quit"));
  EXPECT_TRUE(run.exits().empty());
  run.runDelayedExit();
  run.join();
  EXPECT_EQ(run.exits(), std::vector<int>{0});
}

TEST_F(WatchdogTest, PanicAfterStoppingEndsTheProcessAtOnce) {
  testing::LogCapture log;
  WatchdogRun run("0.0.0.0:5432", true, [] { throw std::runtime_error("exit hook failed"); });
  EXPECT_EQ(run.ticksUntilStop(false, false, 61), 61);
  run.join();  // returns without the delayed exit having run
  EXPECT_EQ(run.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace bf::tcp
