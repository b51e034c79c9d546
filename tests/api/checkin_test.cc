#include "api/checkin.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/panic.h"

namespace bf::api::checkin {
namespace {

class CheckinTest : public ::testing::Test {
protected:
  void SetUp() override { ResetForTest(); }
};

TEST_F(CheckinTest, ExitWordDependsOnPreviousWord) {
  struct Case {
    const char* previous;
    const char* stored;
  };
  const Case cases[] = {
      {nullptr, "ExitedOK"},    {"OK", "ExitedOK"},     {"Started", "ExitedOK"},
      {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"},
      {"Error", "Exited"},      {"Timeout", "Exited"},  {"Unfinished", "Exited"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "task" + std::to_string(i++);
    SCOPED_TRACE(name);
    if (c.previous) Update(name, c.previous, "x");
    EXPECT_EQ(Update(name, "Exited"), c.stored);
    EXPECT_EQ(Get(name), c.stored);
  }
  Update("failed", "Error");
  EXPECT_EQ(Update("failed", "Exited"), "Exited");
  EXPECT_EQ(Update("failed", "Exited"), "Exited") << "a stored Exited stays Exited";
  EXPECT_EQ(Update("other", "Warn", "slow"), "Warn");
  for (const auto& rec : Tasks()) {
    if (rec.Name == "other") {
      EXPECT_EQ(rec.Status, "Warn");
      EXPECT_EQ(rec.Event, "slow");
      EXPECT_NEAR(rec.Ts, static_cast<double>(Time::now().unix()), 2);
    }
  }
}

TEST_F(CheckinTest, HandleWordsAndSubscriber) {
  auto s = Start("SampleMetrics");
  EXPECT_EQ(s->Get(), "Started");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  s->Warn("lagging");
  s->CondOk(true);
  s->CondOk(false);
  s->Unfinished("no credentials");
  s->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"Warn", "OK", "Error", "Unfinished", "Exited"}));
  try {
    s->Ok();
    FAIL() << "no panic";
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited SampleMetrics");
  }
}

TEST_F(CheckinTest, ExitDuringPanicRecordsErrorFirst) {
  auto s = Start("Pcap");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& w) { seen.push_back(w); });
  EXPECT_THROW(
      {
        ExitGuard guard(s);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
  EXPECT_EQ(Get("Pcap"), "Exited");
  { ExitGuard clean(Start("Clean")); }
  EXPECT_EQ(Get("Clean"), "ExitedOK");
}

// A clock that moves only when the test moves it. The watcher sleeping on it
// is "settled" once it sleeps towards a deadline still ahead: it has then
// seen every move so far.
class ManualWatchClock : public WatchClock {
public:
  Time now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                  const std::function<bool()>& wake) override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        sleeping_ = !wake() && now_ < deadline;
        deadline_ = deadline;
        if (!sleeping_) return wake();
      }
      // Woken by the handle at once; by a move of this clock within a poll.
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  void advance(Duration d) {
    std::lock_guard l(mu_);
    now_ = now_ + d;
  }
  /// Waits (in real time, generously) for the watcher to sleep towards a
  /// deadline after the clock's time.
  bool settled() {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard l(mu_);
        if (sleeping_ && deadline_ > now_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  /// Waits for the watcher to stop sleeping for good.
  bool awake() {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard l(mu_);
        if (!sleeping_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

private:
  std::mutex mu_;
  Time now_ = Time::fromUnix(1700000000);
  Time deadline_;
  bool sleeping_ = false;
};

TEST_F(CheckinTest, TimeoutWatcher) {
  auto clock = std::make_shared<ManualWatchClock>();
  SetWatchClockForTest(clock);
  struct Restore {
    ~Restore() { SetWatchClockForTest(nullptr); }
  } restore;
  auto s = StartWithTimeout("Watched", 100 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  clock->advance(99 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  EXPECT_EQ(Get("Watched"), "Started") << "not yet silent for the whole time-out";
  clock->advance(1 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  EXPECT_EQ(Get("Watched"), "Timeout");
  // A report half-way through the watcher's next sleep: the time-out counts
  // from the report, not from the wake-up.
  clock->advance(50 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  s->Ok();
  EXPECT_EQ(Get("Watched"), "OK");
  clock->advance(50 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  EXPECT_EQ(Get("Watched"), "OK") << "a fresh report restarts the time-out";
  clock->advance(49 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  EXPECT_EQ(Get("Watched"), "OK");
  clock->advance(1 * kMillisecond);
  ASSERT_TRUE(clock->settled());
  EXPECT_EQ(Get("Watched"), "Timeout");
  s->Exit();
  EXPECT_EQ(Get("Watched"), "Exited");
  ASSERT_TRUE(clock->awake()) << "the watcher stops with the handle";
  clock->advance(kSecond);
  EXPECT_EQ(Get("Watched"), "Exited");
}

TEST_F(CheckinTest, SetupIdentity) {
  checkin::Setup("bf-pgsql-query", "1.7.913", "");
  auto p = Process();
  EXPECT_EQ(p.AgentName, "bf-pgsql-query");
  EXPECT_EQ(p.Version, "1.7.913");
  EXPECT_EQ(p.BuildId, "");
  EXPECT_GT(p.Pid, 0);
  EXPECT_EQ(p.StartTime, p.LastSendTime);
  checkin::Setup("a", "1", "go1.20 build abc123");
  EXPECT_EQ(Process().BuildId, "abc123");
  checkin::Setup("a", "1", " lead");
  EXPECT_EQ(Process().BuildId, "") << "a space only at the start gives nothing";
}

}  // namespace
}  // namespace bf::api::checkin
