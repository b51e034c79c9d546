#pragma once

// Panic containment for tasks: restart on panic, and give up above a panic rate.

#include <functional>
#include <string>
#include <thread>

#include "common/time.h"

namespace bf::runtime {

/// How Run restarts a function that panics.
struct RunOptions {
  /// Panics per second tolerated on average.
  double RateLimit = 1;
  /// How long the rate may stay above RateLimit before Run gives up.
  Duration Timeout = kSecond;
  /// Pause before each restart.
  Duration RetryDelay{};
  /// Pass the panic and its stack to Logger.
  bool PrintStack = false;
  /// Receives the report of each panic; defaults to an info-level line.
  std::function<void(const std::string&)> Logger;
  /// The clock the rate is measured on and the pause before a restart; the
  /// real ones when empty (tests put in a clock they move themselves).
  std::function<Time()> Now;
  std::function<void(Duration)> Sleep;
};

/// Runs `fn` until it returns normally, restarting it after every panic (any
/// exception). When the panic rate stays above the limit for longer than the
/// time-out, the process ends with code 2 after writing "giving up after %d
/// errors at %.2f/sec since %s" and the stack to standard error.
///
/// @param options restart options, or nullptr for the defaults; a zero
///        RateLimit or Timeout means 1 (per second, second).
/// @return the number of panics.
int Run(const std::function<void()>& fn, const RunOptions* options = nullptr);

/// Installs the agent's restart options (from the robust-rate and
/// robust-timeout options) used by GoRobust. Until then GoRobust uses a rate of
/// 1/s, a 5 s time-out, stack printing and the warning-level logger.
void SetAgentRunOptions(RunOptions options);
RunOptions AgentRunOptions();

/// Starts a task running Run(fn, agent options). The caller joins or detaches it.
std::thread GoRobust(std::function<void()> fn);

/// Text of the current exception inside a catch block, for reports.
std::string currentExceptionText();

/// A readable stack of the calling thread.
std::string stackTrace();

/// Replaces what happens when Run gives up (tests); the default writes the
/// text and the stack to standard error and ends the process with code 2.
void SetGiveUpForTest(std::function<void(const std::string&)> fn);

}  // namespace bf::runtime
