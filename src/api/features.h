// Feature status: the user-visible capabilities of the agent with their
// service states, and the loop that publishes them to the API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/checkin.h"
#include "api/client.h"
#include "api/records.h"
#include "common/channel.h"
#include "common/time.h"

namespace bf::api::features {

enum class ServiceState : std::uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

/// 0 means "the state's default" (only as an argument).
enum class ServiceStateSeverity : std::uint8_t { Default = 0, Info = 1, Warn = 2, Error = 3 };

/// "Uninitialized" ... "Failed"; "?" for other values.
std::string StateText(ServiceState s);
/// "info", "warn", "error"; "?" for other values.
std::string SeverityText(ServiceStateSeverity s);
/// info for states 1-6, warn for SetupRequired and TemporaryFailure, error for Failed.
ServiceStateSeverity DefaultSeverity(ServiceState s);

struct FeatureRecord;

/// A handle on one registered feature. Every operation takes the registry
/// lock, so states may be set from any task. Invalid states and blank
/// attribute names are programming errors (panics).
class Feature {
public:
  Feature() = default;

  /// Follows a check-in state: each stored word becomes a feature state.
  void MirrorCheckin(const checkin::StatePtr& state);
  /// The state change of one check-in word (unknown words: a warning, no change).
  void MirrorWord(const std::string& word);
  /// Later requests for Ok use this state, severity and extra text instead.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  void SetAttribute(const std::string& name, const std::string& value);
  void SetState(ServiceState state);
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  /// The change only when the current state is `expected`.
  void SetStateIf(ServiceState expected, ServiceState state, ServiceStateSeverity severity, const std::string& extra);
  /// The change only when the current state is not `unexpected`.
  void SetStateIfNot(ServiceState unexpected, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra);

  /// The record as it would be published (tests, reports).
  AgentFeature Snapshot() const;

private:
  friend Feature Register(const std::string& name, const std::string& description);
  explicit Feature(std::shared_ptr<FeatureRecord> r) : rec_(std::move(r)) {}
  std::shared_ptr<FeatureRecord> rec_;
};

/// Creates a feature in state Uninitialized, replacing one of the same name.
Feature Register(const std::string& name, const std::string& description);

/// The publishing loop: the whole list is published when something changed,
/// 3 seconds after the tick that noticed it, never sooner than 15 seconds
/// after the previous publication; failures are retried after 37 seconds.
/// Without a client nothing is sent. Returns when `ticks` closes.
void SendLoop(const std::string& agentName, std::uint64_t hostId, Client* client, Channel<Time>& ticks);

/// Forgets every feature (tests).
void ResetForTest();
/// Replaces the wall clock (state times, the loop's first publication time);
/// nullptr restores it (tests).
void SetClockForTest(std::function<Time()> clock);

}  // namespace bf::api::features
