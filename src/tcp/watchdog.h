#pragma once

// The network watchdog: once a minute it checks that the bindings still
// resolve to the same endpoints and that traffic flows both ways, and stops
// every sniffer and ends the process (status 0) when either stops holding.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/time.h"

namespace bf::tcp {

/// Where the watchdog reports the capture's health (the "Pcap" check-in state).
struct WatchdogReport {
  std::function<void()> Ok;
  std::function<void(const std::string&)> Error;
};

/// The watchdog's time and process exits. The defaults are a 60-second
/// ticker of its own, the process exit, and a detached timer for the delayed
/// exit; tests replace them to run minutes in milliseconds.
struct WatchdogHooks {
  /// The minute ticks; none: a ticker of 60 s started by the watchdog. An
  /// injected queue is read until the watchdog begins stopping.
  std::shared_ptr<Channel<Time>> ticks;
  /// Ends the process with a status; none: flush the output and _exit.
  std::function<void(int)> exit;
  /// Runs `fn` once `delay` has passed; none: a detached timer task.
  std::function<void(Duration delay, std::function<void()> fn)> after;
  /// Stops every sniffer; none: nukeAllSniffers.
  std::function<void()> stopSniffers;
  /// Called as each tick is taken, before the minute's checks (tests).
  std::function<void()> minuteStarted;
};

/// Minutes without traffic in both directions after which the process ends.
inline constexpr int kInactivityLimitMinutes = 61;
/// Consecutive minutes without resolvable bindings after which the process ends.
inline constexpr int kUnresolvedLimitMinutes = 15;
/// How long after being told to quit, and after deciding to stop, the process exits.
inline constexpr Duration kQuitExitDelay = 10 * kSecond;
inline constexpr Duration kStopExitDelay = 20 * kSecond;

/// Watches the bindings and the traffic until `quit` is closed (or sent
/// on), or until it decides to end the process. Once it has begun stopping,
/// the process exits with status 0 after 10 s (told to quit) or 20 s (its own
/// decision); the function returns only when the injected exit returns. A
/// panic after that point ends the process at once with status 0.
/// @param deviceNames the capture-device option as one name, or empty for all devices
/// @param bindings the binding text as the user wrote it
/// @param exitHook called when the inactivity limit is reached, before the sniffers stop
void Watchdog(const std::vector<std::string>& deviceNames, const std::string& bindings, bool ipv6,
              std::shared_ptr<Channel<bool>> quit, WatchdogReport report, std::function<void()> exitHook,
              WatchdogHooks hooks = {});

}  // namespace bf::tcp
