#include "api/features.h"

#include <mutex>

#include "common/format.h"
#include "common/panic.h"
#include "log/log.h"

namespace bf::api::features {

struct FeatureRecord {
  std::string name;
  std::string description;
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::Info;
  std::string extra;
  // Uninitialized: no override.
  ServiceState okState = ServiceState::Uninitialized;
  ServiceStateSeverity okSeverity = ServiceStateSeverity::Default;
  std::string okExtra;
  std::map<std::string, std::string> attributes;
  std::uint32_t stateStartingTs = 0;
  std::uint32_t stateLastTs = 0;
  std::uint32_t totalReports = 0;
};

namespace {

// One lock guards the registry, every feature and the changed flag.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FeatureRecord>> features;
  bool changed = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::mutex clockMu;
std::function<Time()> testClock;

std::uint32_t nowTs() {
  std::lock_guard lock(clockMu);
  return static_cast<std::uint32_t>((testClock ? testClock() : Time::now()).unix());
}

bool validState(ServiceState s) {
  const auto v = static_cast<unsigned>(s);
  return v >= 1 && v <= 9;
}

bool validSeverity(ServiceStateSeverity s) {
  return static_cast<unsigned>(s) <= 3;
}

// The state change, with the registry lock held.
void changeLocked(Registry& reg, FeatureRecord& f, ServiceState state, ServiceStateSeverity severity,
                  std::string extra) {
  if (static_cast<unsigned>(state) < 2 || !validState(state) || !validSeverity(severity)) bf::panic("invalid state");
  if (state == ServiceState::Ok && f.okState != ServiceState::Uninitialized) {
    state = f.okState;
    severity = f.okSeverity;
    extra = f.okExtra;
  } else if (state == ServiceState::Ok) {
    extra.clear();
  }
  if (severity == ServiceStateSeverity::Default) severity = DefaultSeverity(state);
  const std::uint32_t now = nowTs();
  if (state != f.state || severity != f.severity) {
    reg.changed = true;
    f.state = state;
    f.severity = severity;
    f.extra = std::move(extra);
    f.stateStartingTs = now;
  }
  f.stateLastTs = now;
  ++f.totalReports;
}

AgentFeature recordOf(const FeatureRecord& f) {
  AgentFeature a;
  a.Name = f.name;
  a.Description = f.description;
  a.State = StateText(f.state);
  a.Severity = SeverityText(f.severity);
  a.Extra = f.extra;
  a.Attributes = f.attributes;
  a.Ts = f.stateLastTs;
  return a;
}

bool sameFeature(const AgentFeature& a, const AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.Extra == b.Extra && a.Attributes == b.Attributes;
}

std::string dump(const std::vector<AgentFeature>& list) {
  Json j = Json::array();
  for (const auto& f : list) j.push_back(f);
  return j.dump();
}

}  // namespace

std::string StateText(ServiceState s) {
  static constexpr const char* kTexts[] = {"Uninitialized", "Unsupported",   "Disabled",         "Initializing", "Cancelled",
                                           "Ok",            "SetupRequired", "TemporaryFailure", "Failed"};
  return validState(s) ? kTexts[static_cast<unsigned>(s) - 1] : "?";
}

std::string SeverityText(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::Info:
      return "info";
    case ServiceStateSeverity::Warn:
      return "warn";
    case ServiceStateSeverity::Error:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure:
      return ServiceStateSeverity::Warn;
    case ServiceState::Failed:
      return ServiceStateSeverity::Error;
    default:
      return ServiceStateSeverity::Info;
  }
}

namespace {

bool stateOfCheckinWord(const std::string& word, ServiceState& state, std::string& extra) {
  struct Row {
    const char* word;
    ServiceState state;
    const char* extra;
  };
  static constexpr Row kRows[] = {
      {checkin::kOk, ServiceState::Ok, ""},
      {checkin::kWarn, ServiceState::TemporaryFailure, ""},
      {checkin::kError, ServiceState::TemporaryFailure, ""},
      {checkin::kExited, ServiceState::Failed, ""},
      {checkin::kStarted, ServiceState::Initializing, ""},
      {checkin::kTimeout, ServiceState::TemporaryFailure, "timeout"},
      {checkin::kExitedOk, ServiceState::Cancelled, ""},
      {checkin::kExitedWarn, ServiceState::Failed, ""},
      {checkin::kUnfinished, ServiceState::TemporaryFailure, "incorrect or missing db credentials"},
  };
  for (const auto& r : kRows) {
    if (word == r.word) {
      state = r.state;
      extra = r.extra;
      return true;
    }
  }
  return false;
}

}  // namespace

Feature Register(const std::string& name, const std::string& description) {
  auto rec = std::make_shared<FeatureRecord>();
  rec->name = name;
  rec->description = description;
  rec->stateStartingTs = rec->stateLastTs = nowTs();
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.features[name] = rec;
  reg.changed = true;
  return Feature(std::move(rec));
}

void Feature::MirrorCheckin(const checkin::StatePtr& state) {
  state->Subscribe([self = *this](const std::string& word) mutable { self.MirrorWord(word); });
}

void Feature::MirrorWord(const std::string& word) {
  ServiceState s;
  std::string extra;
  if (!stateOfCheckinWord(word, s, extra)) {
    log::Warnln("MirrorCheckin: unknown checkin state", word);
    return;
  }
  SetStateExtra(s, ServiceStateSeverity::Default, extra);
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity, const std::string& extra) {
  if (!validState(state) || !validSeverity(severity)) bf::panic("invalid state");
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  rec_->okState = state;
  rec_->okSeverity = severity;
  rec_->okExtra = extra;
}

void Feature::SetAttribute(const std::string& name, const std::string& value) {
  if (name.empty()) bf::panic("blank attributes not allowed");
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = rec_->attributes.find(name);
  if (it != rec_->attributes.end() && it->second == value) return;
  rec_->attributes[name] = value;
  rec_->stateLastTs = nowTs();
  reg.changed = true;
}

void Feature::SetState(ServiceState state) {
  SetStateExtra(state, ServiceStateSeverity::Default, "");
}

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  changeLocked(reg, *rec_, state, severity, extra);
}

void Feature::SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity,
                         const std::string& extra) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  if (rec_->state == expected) changeLocked(reg, *rec_, state, severity, extra);
}

void Feature::SetStateIfNot(ServiceState unexpected, ServiceState state, ServiceStateSeverity severity,
                            const std::string& extra) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  if (rec_->state != unexpected) changeLocked(reg, *rec_, state, severity, extra);
}

AgentFeature Feature::Snapshot() const {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  return recordOf(*rec_);
}

void SendLoop(const std::string& agentName, std::uint64_t hostId, Client* client, Channel<Time>& ticks) {
  auto& reg = registry();
  std::int64_t next = static_cast<std::int64_t>(nowTs()) + 15;
  bool settle = false;
  std::map<std::string, AgentFeature> last;
  while (auto tick = ticks.recv()) {
    const std::int64_t t = tick->unix();
    if (t < next) continue;
    std::vector<AgentFeature> list;
    std::vector<AgentFeature> changed;
    {
      std::lock_guard lock(reg.mu);
      if (!reg.changed) {
        settle = true;
        continue;
      }
      if (settle) {
        // Changes made in the next 3 seconds go out together.
        next = t + 3;
        settle = false;
        continue;
      }
      reg.changed = false;
      for (const auto& [name, f] : reg.features) {
        list.push_back(recordOf(*f));
        auto it = last.find(name);
        if (it == last.end() || !sameFeature(it->second, list.back())) changed.push_back(list.back());
      }
    }
    if (changed.empty()) {
      next = t + 15;
      continue;
    }
    if (changed.size() == list.size()) {
      log::Println("features.SendLoop: " + dump(list));
    } else {
      log::Println("features.SendLoop changed: " + dump(changed));
    }
    if (!client) {
      next = t + 15;
      continue;
    }
    if (auto st = client->Agents.PublishFeatures(hostId, agentName, list); !st) {
      log::Warnln("SendLoop error:", st.error().text());
      std::lock_guard lock(reg.mu);
      reg.changed = true;
      next = t + 37;
      continue;
    }
    last.clear();
    for (auto& f : list) last[f.Name] = std::move(f);
    next = t + 15;
  }
}

void ResetForTest() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  reg.features.clear();
  reg.changed = false;
}

void SetClockForTest(std::function<Time()> clock) {
  std::lock_guard lock(clockMu);
  testClock = std::move(clock);
}

}  // namespace bf::api::features
