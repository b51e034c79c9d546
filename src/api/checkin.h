// Check-in: the latest status word of every task, sent to the API once a
// minute at a host-specific second, the task state handles, and the agent's
// start-up and shutdown events.
#pragma once

// Check-in: the status word of each task and the process identity.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "common/channel.h"
#include "common/time.h"

namespace bf::api::checkin {

/// The latest status word of one task, as sent with the check-in.
using AgentTaskStatus = bf::api::AgentTaskStatus;

/// Status words.
inline constexpr const char* kStarted = "Started";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kWarn = "Warn";
inline constexpr const char* kError = "Error";
inline constexpr const char* kTimeout = "Timeout";
inline constexpr const char* kUnfinished = "Unfinished";
inline constexpr const char* kExited = "Exited";
inline constexpr const char* kExitedOk = "ExitedOK";
inline constexpr const char* kExitedWarn = "ExitedWarn";

/// The identity sent with every check-in.
struct ProcessStatus {
  int Pid = 0;
  std::string Version;
  std::uint32_t StartTime = 0;
  std::string BuildId;
  std::uint32_t LastSendTime = 0;
  std::string AgentName;
};

/// Fills the process identity: start and last send time now, this process id;
/// the build identifier is the part of `buildVersion` after its last space.
/// `client` sends the check-ins (none: Send only logs that it cannot).
void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
           ClientPtr client = nullptr);
ProcessStatus Process();

/// Sends one check-in now with the whole task table. Failures are logged
/// ("checkin failed:", or "checkin failed with http status" for an answer
/// other than 200) and not retried.
/// @return whether the API accepted it with 200
bool Send(std::uint64_t hostId);

/// The second at which a host checks in next after `now` (Unix seconds): the
/// next full minute m (now itself when it is one) plus MD5(big-endian 32-bit
/// m + low 32 bits of the host id), first 4 bytes big-endian, modulo 60.
std::uint32_t NextCheckinTime(std::uint64_t hostId, std::uint32_t now);

/// The check-in loop: sends at the first tick, then at the first tick at or
/// after the next host-specific second. Returns when `ticks` closes.
void SendLoop(std::uint64_t hostId, Channel<Time>& ticks);

/// A new event identifier: 16 bytes from the cryptographic random source as
/// 32 lower-case hexadecimal digits.
std::string NewEventId();

/// Sends the "Agent Startup" event ("<agent> starting version <version>").
/// @return whether it was sent
bool SendStartupEvent(Client& client, std::uint64_t hostId, const std::string& agentName, const std::string& version);
/// Sends the "Agent Shutdown" event with `message`.
/// @return whether it was sent
bool SendShutdownEvent(Client& client, std::uint64_t hostId, const std::string& message);

/// Replaces the wall clock of the check-in (record times, send times, the
/// next check-in time); nullptr restores it (tests).
void SetClockForTest(std::function<Time()> clock);

/// What the time-out watchers read and sleep on. Tests put a clock of their
/// own in, so that a time-out is reached by moving that clock, not by sleeping.
class WatchClock {
public:
  virtual ~WatchClock() = default;
  virtual Time now() = 0;
  /// Sleeps, with `lock` held on entry and on return, until `deadline` on
  /// this clock or until `wake()` holds (checked whenever `cv` is notified);
  /// returns wake().
  virtual bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                          const std::function<bool()>& wake) = 0;
};
/// Replaces the watchers' clock for handles started from now on; nullptr
/// restores the real one (tests).
void SetWatchClockForTest(std::shared_ptr<WatchClock> clock);

/// Stores the word of task `name` with the current time and returns the word
/// actually stored: "Exited" becomes "ExitedOK" after nothing, "OK", "Started"
/// or "ExitedOK", "ExitedWarn" after "Warn" or "ExitedWarn", else "Exited".
std::string Update(const std::string& name, const std::string& word, const std::string& event = "");

/// Every task record, in no particular order.
std::vector<AgentTaskStatus> Tasks();
/// The stored word of a task, or empty when it never reported.
std::string Get(const std::string& name);

/// Empties the table (tests).
void ResetForTest();

/// The status handle of one task. Words set after "Exited" are a programming
/// error; a handle with a time-out is marked "Timeout" when its task stays
/// silent for longer than that.
class State : public std::enable_shared_from_this<State> {
public:
  /// Called with the stored word, under the handle's lock: must not call back
  /// into the same handle.
  using Callback = std::function<void(const std::string&)>;

  ~State();

  /// "OK" when ok, else "Error" with an empty text.
  void CondOk(bool ok);
  void Error(const std::string& text);
  /// Stores "Exited"; inside a destructor run by a propagating exception it
  /// first stores "Error" so the record shows the failure.
  void Exit();
  std::string Get() const;
  const std::string& Name() const { return name_; }
  void Ok();
  void Subscribe(Callback cb);
  void Unfinished(const std::string& text);
  void Warn(const std::string& text);

private:
  friend std::shared_ptr<State> StartWithTimeout(const std::string& name, Duration timeout);
  State(std::string name, Duration timeout) : name_(std::move(name)), timeout_(timeout) {}
  void set(const std::string& word, const std::string& text);
  void watch();

  const std::string name_;
  const Duration timeout_;
  mutable std::mutex mu_;
  Time lastReport_;
  std::shared_ptr<WatchClock> clock_;  // the watcher's clock (with a time-out only)
  Callback callback_;
  bool exited_ = false;
  // Wakes the time-out watcher early when the handle exits.
  std::shared_ptr<struct WatchSignal> signal_;
};

using StatePtr = std::shared_ptr<State>;

/// A handle that stores "Started" now.
StatePtr Start(const std::string& name);
/// The same, with a time-out watcher when `timeout` is positive.
StatePtr StartWithTimeout(const std::string& name, Duration timeout);

/// Stores "Exited" on the handle when the scope ends, also when it ends by a
/// panic (then "Error" first).
class ExitGuard {
public:
  explicit ExitGuard(StatePtr s) : s_(std::move(s)) {}
  ~ExitGuard() { s_->Exit(); }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

private:
  StatePtr s_;
};

}  // namespace bf::api::checkin
