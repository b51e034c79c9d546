#pragma once

// Check-in: the status word of each task and the process identity.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/time.h"

namespace bf::api::checkin {

/// The latest status word of one task, as sent with the check-in.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  std::uint32_t Ts = 0;  ///< Unix seconds of the last update
};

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
void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion);
ProcessStatus Process();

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
