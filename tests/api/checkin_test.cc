#include "api/checkin.h"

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

TEST_F(CheckinTest, TimeoutWatcher) {
  auto s = StartWithTimeout("Watched", 100 * kMillisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(Get("Watched"), "Timeout");
  s->Ok();
  EXPECT_EQ(Get("Watched"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(Get("Watched"), "OK") << "a fresh report restarts the time-out";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(Get("Watched"), "Timeout");
  s->Exit();
  EXPECT_EQ(Get("Watched"), "Exited");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Get("Watched"), "Exited") << "the watcher stops with the handle";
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
