/*
 * Keeps a table of the latest status word per task and posts it, with the process identity, to the
 * API. Tasks report through a State handle, whose set stores the word with Update and then runs
 * the callback; a handle with a time-out also has a detached watcher thread that stores Timeout
 * after too long a silence. SendLoop turns ticks into calls of Send, which needs the client given
 * to Setup. Locks nest in one order, the handle's mutex, the table's, then the clock's, so code
 * holding the table lock must not report through a handle.
 */
#include "api/checkin.h"

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <thread>

#include "common/format.h"
#include "common/panic.h"
#include "log/log.h"

namespace bf::api::checkin {

namespace {

std::mutex clockMu;
std::function<Time()> testClock;

Time now() {
  std::lock_guard lock(clockMu);
  return testClock ? testClock() : Time::now();
}

std::uint32_t nowTs() {
  return static_cast<std::uint32_t>(now().unix());
}

// The check-in lock guards the task table and the process identity.
struct Table {
  std::mutex mu;
  ProcessStatus process;
  ClientPtr client;
  std::map<std::string, AgentTaskStatus> tasks;
};

Table& table() {
  static Table t;
  return t;
}

// Folds the previous word into a final Exited, so that the last record still tells how the task
// ended: Warn then Exited gives ExitedWarn, while Error, Timeout or Unfinished before it leave
// plain Exited. Other words pass unchanged.
std::string storedWord(const std::string& previous, const std::string& word) {
  if (word != kExited) return word;
  if (previous.empty() || previous == kOk || previous == kStarted || previous == kExitedOk) return kExitedOk;
  if (previous == kWarn || previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

}  // namespace

void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
           ClientPtr client) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.client = std::move(client);
  t.process.Pid = static_cast<int>(::getpid());
  t.process.Version = version;
  t.process.AgentName = agentName;
  t.process.StartTime = t.process.LastSendTime = nowTs();
  // The build identifier is the last word of the build-version text.
  const auto space = buildVersion.rfind(' ');
  // A text without a space, or with its only space in front, gives an empty identifier; "main 12
  // abc" gives "abc".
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
  // Creates an empty record for a new name, which storedWord takes as nothing reported. The old
  // word must be read before Status is overwritten.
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

void SetClockForTest(std::function<Time()> clock) {
  std::lock_guard lock(clockMu);
  testClock = std::move(clock);
}

namespace {

class RealWatchClock : public WatchClock {
public:
  Time now() override { return Time::now(); }
  bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                  const std::function<bool()>& wake) override {
    // A deadline already past gives a negative span, and the wait returns at once with the value
    // of wake().
    return cv.wait_for(lock, (deadline - Time::now()).chrono(), wake);
  }
};

std::shared_ptr<WatchClock> testWatchClock;  // guarded by clockMu

std::shared_ptr<WatchClock> watchClock() {
  static const auto real = std::make_shared<RealWatchClock>();
  std::lock_guard lock(clockMu);
  return testWatchClock ? testWatchClock : real;
}

}  // namespace

void SetWatchClockForTest(std::shared_ptr<WatchClock> clock) {
  std::lock_guard lock(clockMu);
  testWatchClock = std::move(clock);
}

bool Send(std::uint64_t hostId) {
  auto& t = table();
  ProcessStatus p;
  ClientPtr client;
  std::vector<AgentTaskStatus> tasks;
  {
    // Only the copying happens under the lock, so tasks can go on reporting during a slow request,
    // and the copied pointer keeps the client alive if Setup replaces it. LastSendTime moves even
    // when the send then fails.
    std::lock_guard lock(t.mu);
    t.process.LastSendTime = nowTs();
    p = t.process;
    client = t.client;
    tasks.reserve(t.tasks.size());
    for (const auto& [_, rec] : t.tasks) tasks.push_back(rec);
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client");
    return false;
  }
  // The request is made here rather than through AgentsService::CheckIn:
  // an answer other than 200 (a 202 too) counts as a failure, so the status
  // code is needed.
  AgentStatus st{p.Pid, p.Version, p.StartTime, p.BuildId, p.LastSendTime, std::move(tasks)};
  auto r = client->makeRequest("POST", bf::format("/hosts/%d/agents/%s/checkin", hostId, p.AgentName), {}, Json(st),
                               nullptr);
  // r.err converts to true on success, so this branch handles a request that failed.
  if (!r.err) {
    log::Warnln("checkin failed:", r.err.error().text());
    return false;
  }
  if (r.response && r.response->StatusCode != 200) {
    log::Warnln("checkin failed with http status", r.response->StatusCode, r.response->Status);
    return false;
  }
  log::Println("checkin OK");
  return true;
}

std::uint32_t NextCheckinTime(std::uint64_t hostId, std::uint32_t now) {
  // Rounds up to a full minute: 125 becomes 180, 120 stays 120.
  const std::uint32_t m = now % 60 == 0 ? now : now + (60 - now % 60);
  // The sum may wrap at 32 bits, as it only feeds the digest. Since m is part of it, a host's
  // offset can differ from one minute to the next.
  const std::uint32_t d = m + static_cast<std::uint32_t>(hostId);
  const unsigned char in[4] = {static_cast<unsigned char>(d >> 24), static_cast<unsigned char>(d >> 16),
                               static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d)};
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in, sizeof in, h, &len, EVP_md5(), nullptr) != 1 || len < 4) bf::panic("checkin: MD5 unavailable");
  const std::uint32_t r = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  // Lands between m and m + 59: m = 180 with a remainder of 7 gives 187.
  return m + r % 60;
}

void SendLoop(std::uint64_t hostId, Channel<Time>& ticks) {
  std::uint32_t next = 0;
  while (auto tick = ticks.recv()) {
    const auto t = static_cast<std::uint32_t>(tick->unix());
    // A next of 0 means nothing has been sent yet, so the first tick goes through. Early ticks are
    // still taken from the queue and dropped.
    if (next != 0 && t < next) continue;
    Send(hostId);
    // Computed from the clock after the request, so a slow send does not lead to a burst of late
    // ones. A failed check-in waits for the next slot like any other.
    next = NextCheckinTime(hostId, nowTs());
    if (log::GetLevel() >= log::DEBUG) {
      const std::time_t tt = next;
      std::tm tm{};
      ::localtime_r(&tt, &tm);
      char buf[64];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
      log::Debugln("\tCheckin done! Go again at", buf);
    }
  }
}

std::string NewEventId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) bf::panic("checkin: no cryptographic random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

namespace {

Event agentEvent(std::uint64_t hostId, const std::string& type, const std::string& message) {
  Event e;
  e.Start = nowTs();
  e.UUID = NewEventId();
  e.Host = hostId;
  e.Type = type;
  e.Level = "info";
  e.Message = message;
  return e;
}

}  // namespace

bool SendStartupEvent(Client& client, std::uint64_t hostId, const std::string& agentName, const std::string& version) {
  auto st = client.Events.Create(
      agentEvent(hostId, "Agent Startup", bf::format("%s starting version %s", agentName, version)));
  if (!st) {
    log::Println("could not send agent startup event to API");
    return false;
  }
  log::Println("sent agent startup event to API");
  return true;
}

bool SendShutdownEvent(Client& client, std::uint64_t hostId, const std::string& message) {
  log::Println("sending shutdown event");
  auto st = client.Events.Create(agentEvent(hostId, "Agent Shutdown", message));
  if (!st) {
    log::Println("could not send shutdown event:", st.error().text());
    return false;
  }
  return true;
}

// Clears the task records only; the process identity, the client and the test clocks stay.
void ResetForTest() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.tasks.clear();
}

// Kept apart from State so that the watcher can sleep on it without keeping the handle alive.
// Setting exited under mu keeps the notification from falling between the watcher's test and its
// wait.
struct WatchSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
};

State::~State() = default;

void State::set(const std::string& word, const std::string& text) {
  // Held through the callback, so that the handle's words reach the table and the callback in the
  // same order, those of the watcher included.
  std::lock_guard lock(mu_);
  if (exited_) bf::panic("checkin " + word + " for exited " + name_);
  const std::string stored = Update(name_, word, text);
  if (clock_) lastReport_ = clock_->now();
  // Tests the word asked for, since the stored one may be ExitedOK or ExitedWarn.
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
      // A second exit would panic in set, and an exception leaving a destructor during unwinding
      // ends the process. The inner scope frees mu_, which set locks again.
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

// Between checks the thread holds only a weak pointer, so a dropped handle can be destroyed; the
// watcher then ends at its next wake-up.
void State::watch() {
  std::weak_ptr<State> weak = weak_from_this();
  auto signal = signal_;
  const Duration timeout = timeout_;
  std::thread([weak, signal, timeout, clock = clock_] {
    Duration sleep = timeout;
    bool expired = false;  // "Timeout" stored since the last report
    Time lastWarning;
    for (;;) {
      {
        std::unique_lock l(signal->mu);
        if (clock->sleepUntil(l, signal->cv, clock->now() + sleep, [&] { return signal->exited; })) return;
      }
      // Declared before the lock guard, so the mutex is released first; this may be the last
      // reference, and the handle must not be destroyed with its mutex held.
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu_);
      if (self->exited_) return;
      const Duration since = clock->now() - self->lastReport_;
      if (since < timeout) {
        // With a time-out of 60 s and the last report 20 s ago, sleeps the remaining 40 s.
        sleep = timeout - since;
        expired = false;
        continue;
      }
      // Keeps one long silence from storing Timeout and running the callback at every wake-up.
      // Update leaves lastReport_ alone, so the time-out does not count as a report.
      if (!expired) {
        expired = true;
        const std::string stored = Update(self->name_, kTimeout, "");
        if (self->callback_) self->callback_(stored);
        const Time now = clock->now();
        // Limits the log to one line a minute for a handle that keeps timing out and recovering;
        // each new time-out is still stored.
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
  // The private constructor rules out make_shared. The shared pointer must exist before watch,
  // which calls weak_from_this.
  StatePtr s(new State(name, timeout));
  Update(name, kStarted, "");
  if (timeout.nanoseconds() > 0) {
    // The clock, the report time and the signal must be set before watch, which copies two of them
    // and starts the thread that reads the third.
    s->clock_ = watchClock();
    s->lastReport_ = s->clock_->now();
    s->signal_ = std::make_shared<WatchSignal>();
    s->watch();
  }
  return s;
}

}  // namespace bf::api::checkin
