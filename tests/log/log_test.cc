#include "log/log.h"

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "log/throttle.h"

namespace bf::log {
namespace {

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
    SetExitForTest([this](int code) { exitCodes_.push_back(code); });
  }
  void TearDown() override {
    // Both hooks hold `this`, so they must be gone before the fixture object is destroyed.
    SetOutputForTest(nullptr);
    SetExitForTest(nullptr);
    SetLevel(INFO);
  }
  std::vector<std::string> lines_;
  std::vector<int> exitCodes_;
};

TEST_F(LogTest, LineFormatDependsOnLevel) {
  SetLevel(INFO);
  Warnln("Create failed:", "E");
  SetLevel(WARN);
  Warnln("Create failed:", "E");
  ASSERT_EQ(lines_.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines_[0], stamp)) << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with("[WARN] pid[" + pid + "] Create failed: E\n")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with(" [WARN] Create failed: E\n")) << lines_[1];
}

// Numbers outside the named levels are accepted too: -3 silences everything like DISABLED, and 42
// lets everything through.
TEST_F(LogTest, LevelsGateOutput) {
  struct Case {
    int level;
    bool debug, info, warn;
  } cases[] = {
      {DISABLED, false, false, false}, {WARN, false, false, true}, {INFO, false, true, true}, {DEBUG, true, true, true},
      {SOURCE, true, true, true},      {-3, false, false, false},  {42, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SetLevel(c.level);
    // The lines pile up over the loop, and leftovers from an earlier case would hide a missing
    // one.
    lines_.clear();
    Debugf("d%d", 1);
    Printf("i%d", 2);
    Warnf("w%d", 3);
    std::string all;
    for (auto& l : lines_) all += l;
    EXPECT_EQ(all.find("d1") != std::string::npos, c.debug);
    EXPECT_EQ(all.find("i2") != std::string::npos, c.info);
    EXPECT_EQ(all.find("w3") != std::string::npos, c.warn);
  }
}

TEST_F(LogTest, SourceLevelAddsCallerLocation) {
  SetLevel(SOURCE);
  // SOURCE reads back as DEBUG: it adds the location to the lines and is not reported as a level
  // of its own.
  EXPECT_EQ(GetLevel(), DEBUG);
  Debugf("where");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("log_test.cc:"), std::string::npos) << lines_[0];
  SetLevel(DEBUG);
  Debugf("where");
  EXPECT_EQ(lines_[1].find("log_test.cc:"), std::string::npos) << lines_[1];
}

TEST_F(LogTest, WriteAboveSourceIsNeverWritten) {
  SetLevel(SOURCE);
  Writef(396, "never");
  Writef(DEBUG, "yes %s", "please");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("[DEBUG]"), std::string::npos);
}

// The level decides only whether the line is written; the exit hook is called with 1 either way.
TEST_F(LogTest, FatalExitsWithOneEvenWhenDisabled) {
  SetLevel(DISABLED);
  EXPECT_THROW(Fatalln("bye"), bf::Panic);  // the test exit hook returns, which is turned into a panic
  EXPECT_TRUE(lines_.empty());
  ASSERT_EQ(exitCodes_.size(), 1u);
  EXPECT_EQ(exitCodes_[0], 1);

  SetLevel(INFO);
  EXPECT_THROW(Fatalf("bad %s", "thing"), bf::Panic);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("[FATAL] pid["), std::string::npos);
  EXPECT_NE(lines_[0].find("bad thing"), std::string::npos);
}

TEST_F(LogTest, PanicRaisesAndWritesOnlyAboveFatal) {
  SetLevel(FATAL);
  try {
    Panicf("broken %d", 7);
    // Reached only if Panicf returns, which it must not do.
    FAIL();
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "broken 7");
  }
  EXPECT_TRUE(lines_.empty());
  SetLevel(ERROR);
  // The message goes out under the FATAL tag although the level is ERROR, and without the pid seen
  // at INFO.
  EXPECT_THROW(Panic("x"), bf::Panic);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("[FATAL] x"), std::string::npos);
}

TEST_F(LogTest, SyslogIsRefused) {
  auto st = UseSyslog("agent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "syslog unsupported");
}

}  // namespace
}  // namespace bf::log

namespace bf::log {
namespace {

// Whatever a line quotes, it shows no URL password and stays bounded.
TEST_F(LogTest, LinesMaskUrlPasswordsAndAreBounded) {
  Warnf("bad proxy: %s", "http://user:SECRETPW@proxy:3128");
  Warn("config: " + std::string(10 << 20, '7'));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(lines_[0].ends_with("bad proxy: http://user:xxxxx@proxy:3128\n")) << lines_[0];
  EXPECT_LT(lines_[1].size(), 70u * 1024);
  EXPECT_TRUE(lines_[1].ends_with("... (10485768 bytes)\n")) << lines_[1].substr(lines_[1].size() - 40);
}

// Repeated lines of one kind pass once a window, counting those held back;
// kinds beyond the bound share one limit.
TEST(ThrottleTest, OncePerWindowWithACount) {
  auto t = SteadyClock::time_point();
  Throttle th(60 * kSecond, [&t] { return t; }, 2);
  std::uint64_t held = 99;
  EXPECT_TRUE(th.admit("a", held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(th.admit("a", held));
  EXPECT_TRUE(th.admit("b", held));
  t += std::chrono::seconds(59);
  EXPECT_FALSE(th.admit("a", held));
  t += std::chrono::seconds(1);
  ASSERT_TRUE(th.admit("a", held));
  EXPECT_EQ(held, 6u);
  EXPECT_EQ(Throttle::withCount("x", held), "x (6 more like it held back since the last one)");
  // A third and a fourth kind share the overflow limit.
  EXPECT_TRUE(th.admit("c", held));
  EXPECT_FALSE(th.admit("d", held));
}

}  // namespace
}  // namespace bf::log
