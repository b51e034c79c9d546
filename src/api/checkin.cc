#include "api/checkin.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <thread>

#include "common/panic.h"
#include "log/log.h"

namespace bf::api::checkin {

namespace {

std::uint32_t nowTs() {
  return static_cast<std::uint32_t>(Time::now().unix());
}

// The check-in lock guards the task table and the process identity.
struct Table {
  std::mutex mu;
  ProcessStatus process;
  std::map<std::string, AgentTaskStatus> tasks;
};

Table& table() {
  static Table t;
  return t;
}

std::string storedWord(const std::string& previous, const std::string& word) {
  if (word != kExited) return word;
  if (previous.empty() || previous == kOk || previous == kStarted || previous == kExitedOk) return kExitedOk;
  if (previous == kWarn || previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

}  // namespace

void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.process.Pid = static_cast<int>(::getpid());
  t.process.Version = version;
  t.process.AgentName = agentName;
  t.process.StartTime = t.process.LastSendTime = nowTs();
  // The build identifier is the last word of the build-version text.
  const auto space = buildVersion.rfind(' ');
  t.process.BuildId = (space != std::string::npos && space >= 1) ? buildVersion.substr(space + 1) : "";
}

ProcessStatus Process() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.process;
}

std::string Update(const std::string& name, const std::string& word, const std::string& event) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto& rec = t.tasks[name];
  const std::string stored = storedWord(rec.Status, word);
  rec.Name = name;
  rec.Status = stored;
  rec.Event = event;
  rec.Ts = nowTs();
  return stored;
}

std::vector<AgentTaskStatus> Tasks() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<AgentTaskStatus> out;
  out.reserve(t.tasks.size());
  for (const auto& [_, rec] : t.tasks) out.push_back(rec);
  return out;
}

std::string Get(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.tasks.find(name);
  return it == t.tasks.end() ? "" : it->second.Status;
}

void ResetForTest() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.tasks.clear();
}

struct WatchSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
};

State::~State() = default;

void State::set(const std::string& word, const std::string& text) {
  std::lock_guard lock(mu_);
  if (exited_) bf::panic("checkin " + word + " for exited " + name_);
  const std::string stored = Update(name_, word, text);
  if (timeout_.nanoseconds() > 0) lastReport_ = Time::now();
  if (word == kExited) {
    exited_ = true;
    if (signal_) {
      std::lock_guard l(signal_->mu);
      signal_->exited = true;
      signal_->cv.notify_all();
    }
  }
  if (callback_) callback_(stored);
}

void State::CondOk(bool ok) {
  if (ok) {
    Ok();
  } else {
    Error("");
  }
}
void State::Error(const std::string& text) {
  set(kError, text);
}
void State::Ok() {
  set(kOk, "");
}
void State::Unfinished(const std::string& text) {
  set(kUnfinished, text);
}
void State::Warn(const std::string& text) {
  set(kWarn, text);
}

void State::Exit() {
  if (std::uncaught_exceptions() > 0) {
    // Unwinding: record the failure, and never throw from here.
    {
      std::lock_guard lock(mu_);
      if (exited_) return;
    }
    set(kError, "");
  }
  set(kExited, "");
}

std::string State::Get() const {
  return checkin::Get(name_);
}

void State::Subscribe(Callback cb) {
  std::lock_guard lock(mu_);
  callback_ = std::move(cb);
}

void State::watch() {
  std::weak_ptr<State> weak = weak_from_this();
  auto signal = signal_;
  const Duration timeout = timeout_;
  std::thread([weak, signal, timeout] {
    Duration sleep = timeout;
    bool expired = false;  // "Timeout" stored since the last report
    Time lastWarning;
    for (;;) {
      {
        std::unique_lock l(signal->mu);
        if (signal->cv.wait_for(l, sleep.chrono(), [&] { return signal->exited; })) return;
      }
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      if (self->exited_) return;
      const Duration since = Time::now() - self->lastReport_;
      if (since < timeout) {
        sleep = timeout - since;
        expired = false;
        continue;
      }
      if (!expired) {
        expired = true;
        const std::string stored = Update(self->name_, kTimeout, "");
        if (self->callback_) self->callback_(stored);
        const Time now = Time::now();
        if (lastWarning.isZero() || now - lastWarning >= kMinute) {
          lastWarning = now;
          log::Warnln("checkin timeout for", self->name_);
        }
      }
      sleep = timeout;
    }
  }).detach();
}

StatePtr Start(const std::string& name) {
  return StartWithTimeout(name, Duration(0));
}

StatePtr StartWithTimeout(const std::string& name, Duration timeout) {
  log::Debugln("checkin start for", name);
  StatePtr s(new State(name, timeout));
  Update(name, kStarted, "");
  if (timeout.nanoseconds() > 0) {
    s->lastReport_ = Time::now();
    s->signal_ = std::make_shared<WatchSignal>();
    s->watch();
  }
  return s;
}

}  // namespace bf::api::checkin
