#include "runtime/signals.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "log/log.h"

namespace bf::runtime {
namespace {

class SignalsDeathTest : public ::testing::Test {
protected:
  // The threadsafe style runs the test binary afresh for each death test instead of only forking,
  // which matters for code that starts threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsDeathTest, CatchPanicReturnsZeroWithoutPanic) {
  int ran = 0;
  EXPECT_EQ(CatchPanic([&] { ++ran; }), 0);
  EXPECT_EQ(ran, 1);
}

TEST_F(SignalsDeathTest, PanicOnMainThreadEndsWith125) {
  EXPECT_EXIT(CatchPanic([] { bf::panic("option set-up failed"); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: option set-up failed");
}

TEST_F(SignalsDeathTest, UncontainedPanicOnOtherThreadEndsWith2) {
  // The exception is thrown on another thread's stack, so CatchPanic can't catch it, and the code
  // is 2 instead of 125.
  EXPECT_EXIT(CatchPanic([] { std::thread([] { bf::panic("plain task"); }).join(); }), ::testing::ExitedWithCode(2),
              "panic: plain task");
}

TEST_F(SignalsDeathTest, FatallnCodes) {
  EXPECT_EXIT(Fatalln(3, "api-token flag required."), ::testing::ExitedWithCode(3),
              "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n");
  // Arguments after the exit code are joined with a space.
  EXPECT_EXIT(Fatalln(4, "bad proxy:", "socks9://x"), ::testing::ExitedWithCode(4), "bad proxy: socks9://x");
  // Below INFO other lines leave the process id out; the fatal line keeps it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::WARN);
        Fatalln(9, "need to run as root / elevated admin");
      },
      ::testing::ExitedWithCode(9), "\\[FATAL\\] pid\\[[0-9]+\\] need to run as root");
  EXPECT_EXIT(
      {
        log::SetLevel(log::FATAL);
        (void)CatchPanic([] { throw std::runtime_error("late"); });
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: late");
  // DISABLED writes nothing but still ends the process.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalln(3, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3), "^$");
}

void interruptAndWait() {
  ::raise(SIGINT);
  // The sleep keeps the child alive while the handler works. If the statement simply returned,
  // EXPECT_EXIT would fail.
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST_F(SignalsDeathTest, InterruptEndsProcessWithCode0) {
  EXPECT_EXIT(
      {
        HandleStandardSignals([](const std::string&) { return true; }, "bf-pgsql-query", "1.7.913");
        interruptAndWait();
      },
      ::testing::ExitedWithCode(0),
      "\\[INFO\\] pid\\[[0-9]+\\] bf-pgsql-query version 1.7.913 exiting on interrupt \\[event:sent\\]");
  // An event the API refused is not reported as sent.
  EXPECT_EXIT(
      {
        HandleStandardSignals([](const std::string&) { return false; }, "bf-pgsql-query", "1.7.913");
        interruptAndWait();
      },
      ::testing::ExitedWithCode(0), "exiting on interrupt \\[event:failed\\]");
  EXPECT_EXIT(
      {
        HandleStandardSignals(nullptr, "bf-pgsql-query", "1.7.913");
        interruptAndWait();
      },
      ::testing::ExitedWithCode(0), "exiting on interrupt\n");
}

// An API that never answers holds the exit for 5.5 seconds at most.
TEST_F(SignalsDeathTest, InterruptWithHungApiTimesOut) {
  EXPECT_EXIT(
      {
        HandleStandardSignals(
            [](const std::string& msg) {
              log::Println("sending", msg);
              std::this_thread::sleep_for(std::chrono::seconds(60));
              return true;
            },
            "bf-pgsql-query", "1.7.913");
        ::raise(SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(0),
      "sending bf-pgsql-query 1.7.913 stopped: signal received \\(interrupt\\)(.|\n)*exiting on interrupt "
      "\\[event:timeout\\]");
}

TEST_F(SignalsDeathTest, SecondHandlerIsAProgrammingError) {
  EXPECT_EXIT(
      {
        HandleStandardSignals(nullptr, "a", "1");
        try {
          // Code 7 is reached only through the caught Panic; a second call that returned normally
          // would end the child with 0.
          HandleStandardSignals(nullptr, "a", "1");
        } catch (const bf::Panic& p) {
          std::fprintf(stderr, "%s\n", p.what());
          std::fflush(stderr);
          ::_exit(7);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(7), "HandleStandardSignals called twice");
}

}  // namespace
}  // namespace bf::runtime
