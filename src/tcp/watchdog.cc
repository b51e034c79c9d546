#include "tcp/watchdog.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "log/log.h"
#include "tcp/netdevice.h"
#include "tcp/sniffer.h"

namespace bf::tcp {

namespace {

// Sends a tick every `period` until stopped. The timer task owns the shared
// state, so stopping never waits for it.
class MinuteTicker {
public:
  explicit MinuteTicker(Duration period) : state_(std::make_shared<State>()) {
    std::thread([s = state_, period] {
      std::unique_lock lock(s->mu);
      for (;;) {
        if (s->cv.wait_for(lock, period.chrono(), [&] { return s->stopped; })) return;
        lock.unlock();
        (void)s->ticks->trySend(Time::now());
        lock.lock();
      }
    }).detach();
  }
  ~MinuteTicker() { Stop(); }

  std::shared_ptr<Channel<Time>> C() const { return state_->ticks; }
  void Stop() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->cv.notify_all();
  }

private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::shared_ptr<Channel<Time>> ticks = std::make_shared<Channel<Time>>(1);
  };
  std::shared_ptr<State> state_;
};

[[noreturn]] void processExit(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// Holds the shared parts of one run; the delayed exit and the stop-all task
// keep it alive after the watchdog returns.
struct Run {
  std::function<void(int)> exit;
  std::function<void(Duration, std::function<void()>)> after;
  std::function<void()> stopSniffers;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // the delayed exit has run (and returned)
};

}  // namespace

void Watchdog(const std::vector<std::string>& deviceNames, const std::string& bindings, bool ipv6,
              std::shared_ptr<Channel<bool>> quit, WatchdogReport report, std::function<void()> exitHook,
              WatchdogHooks hooks) {
  auto run = std::make_shared<Run>();
  run->exit = hooks.exit ? std::move(hooks.exit) : std::function<void(int)>(processExit);
  run->after = hooks.after ? std::move(hooks.after) : [](Duration d, std::function<void()> fn) {
    std::thread([d, fn = std::move(fn)] {
      std::this_thread::sleep_for(d.chrono());
      fn();
    }).detach();
  };
  run->stopSniffers = hooks.stopSniffers ? std::move(hooks.stopSniffers) : std::function<void()>(nukeAllSniffers);

  std::unique_ptr<MinuteTicker> ownTicker;
  std::shared_ptr<Channel<Time>> ticks = hooks.ticks;
  if (!ticks) {
    ownTicker = std::make_unique<MinuteTicker>(kMinute);
    ticks = ownTicker->C();
  }

  std::atomic<bool> stopping{false};
  // Stopping: the flag, the exit scheduled after `delay`, no more ticks.
  auto beginStopping = [&](Duration delay) {
    stopping = true;
    run->after(delay, [run] {
      run->exit(0);
      // Reached only when the exit was replaced (tests).
      std::lock_guard lock(run->mu);
      run->exited = true;
      run->cv.notify_all();
    });
    if (ownTicker) ownTicker->Stop();
  };
  auto stopAllSniffers = [run] {
    std::thread([run] {
      try {
        run->stopSniffers();
      } catch (...) {
      }
    }).detach();
  };

  try {
    std::string prev = computeCurrentBindings(deviceNames, bindings, ipv6);
    log::Debugln("Network watchdog started");
    int unresolved = 0;
    int inactivityMinutes = 0;
    bool ticksOpen = true;

    for (;;) {
      std::optional<bool> quitSignal;
      std::optional<Time> tick;
      Select sel;
      sel.recv(*quit, quitSignal);
      if (ticksOpen) sel.recv(*ticks, tick);
      if (sel.wait() == 1 && !tick) {
        // The ticks ended: nothing more to check until told to quit.
        ticksOpen = false;
        continue;
      }
      if (!tick) {
        log::Debugln("Network watchdog was asked to quit");
        beginStopping(kQuitExitDelay);
        stopAllSniffers();
        break;
      }

      if (hooks.minuteStarted) hooks.minuteStarted();
      std::string message;
      const std::string cur = computeCurrentBindings(deviceNames, bindings, ipv6);
      if (!prev.empty()) {
        if (cur == prev) {
          unresolved = 0;
        } else if (!cur.empty()) {
          message = format("Bindings (%v/%s/%t) changed from {%s} to {%s}", deviceNames, bindings, ipv6, prev, cur);
        } else {
          if (unresolved == kUnresolvedLimitMinutes - 1) {
            message = format("Bindings (%v/%s/%t) changed from {%s} to {%s}", deviceNames, bindings, ipv6, prev,
                             "unresolvable");
          }
          ++unresolved;
        }
      } else if (cur.empty()) {
        if (unresolved == kUnresolvedLimitMinutes - 1) message = "Could not resolve bindings";
        ++unresolved;
      } else {
        prev = cur;
        unresolved = 0;
      }

      bool inactive = false;
      if (exitHook) {
        // A minute with responses only leaves the request flag for the next one.
        const bool both = takeResponseSeen() && takeRequestSeen();
        if (both) {
          if (report.Ok) report.Ok();
          inactivityMinutes = 0;
        } else {
          if (inactivityMinutes > 0 && report.Error) report.Error("");
          ++inactivityMinutes;
          if (inactivityMinutes < kInactivityLimitMinutes) {
            log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes);
          } else {
            message = format("No sniffer activity in %d minutes, forcing agent exit", inactivityMinutes);
            inactive = true;
          }
        }
      }
      if (message.empty()) continue;

      log::Warnf("%s", message);
      beginStopping(kStopExitDelay);
      if (inactive) exitHook();
      stopAllSniffers();
      // The runner sends on (or closes) the quit queue once its sniffers
      // have returned.
      bool unused;
      while (quit->recvFor(unused, 100 * kMillisecond) == RecvStatus::Timeout) {
        std::lock_guard lock(run->mu);
        if (run->exited) break;
      }
      log::Debugln("BreakLoop worked");
      break;
    }
  } catch (...) {
    if (stopping) {
      run->exit(0);
      return;
    }
    throw;
  }

  // The scheduled exit ends the process; only a replaced exit comes back.
  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->exited; });
}

}  // namespace bf::tcp
