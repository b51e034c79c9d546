// The records of the REST API and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bf::api {

/// JSON values keep their members in the order written, so that records come
/// out in their declared member order.
using Json = nlohmann::ordered_json;

/// The latest status word of one task, as sent with the check-in.
struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  std::uint32_t Ts = 0;  ///< Unix seconds of the last update
};

struct AgentStatus {
  int Pid = 0;
  std::string Version;
  std::uint32_t Started = 0;
  std::string Sha;
  std::uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string Extra;
  std::map<std::string, std::string> Attributes;  ///< left out when empty
  std::uint32_t Ts = 0;
};

struct ConfigElem {
  std::string Value;
  std::string Source;      ///< left out when empty
  bool Sensitive = false;  ///< left out when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

/// An event of the service (not a query event).
struct Event {
  std::uint32_t Start = 0;
  std::string UUID;
  std::uint64_t Host = 0;
  std::string Type;
  std::string Category;  ///< left out when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  std::uint64_t Digest = 0;  ///< written as a string
  std::string Message;
  std::string Meta;
  std::string Action;       ///< left out when empty
  std::uint32_t Alert = 0;  ///< left out when 0
  bool Internal = false;    ///< left out when false
  bool Resolved = false;    ///< left out when false
};

/// A digest upload.
struct Query {
  std::uint64_t Id = 0;  ///< written as a string
  std::uint32_t Created = 0;
  std::string Type;
  std::string Digest;
};

struct RuleResult {
  std::string Id;
  std::string Message;  ///< left out when empty
};

struct ExplainError {
  int Code = 0;
  std::string CodeStr;
  std::string Message;
};

/// A full-text sample, also carried to the peer agent.
struct QuerySample {
  std::uint64_t Query = 0;  ///< written as a string
  std::string Db;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  std::uint64_t Host = 0;
  std::uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;  ///< bytes, Base64 in JSON
  bool Truncated = false;
  std::string SampleError;                     ///< left out when empty
  std::uint32_t SampleWarnings = 0;            ///< left out when 0
  std::optional<Json> Plan;                  ///< left out when absent
  std::vector<RuleResult> FailedRules;
  std::optional<ExplainError> ExplainErr;      ///< left out when absent
  std::string ConnectionId;                    ///< left out when empty
  std::map<std::string, std::string> Internal; ///< never serialised
  std::string TextEmptyReason;                 ///< left out when empty

  /// Whether the sample can be explained: it has text, the text is whole,
  /// and no plan or explain error is attached yet.
  bool CanExplain() const;
};

/// A float as JSON the way the service reads numbers: integral values
/// without a fraction. NaN and infinities cannot be written and throw
/// JsonEncodeError.
Json JsonNumber(double v);

/// Thrown by the JSON conversions for values JSON cannot hold.
struct JsonEncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void to_json(Json& j, const AgentTaskStatus& v);
void to_json(Json& j, const AgentStatus& v);
void to_json(Json& j, const AgentFeature& v);
void to_json(Json& j, const ConfigElem& v);
void to_json(Json& j, const ConfigData& v);
void to_json(Json& j, const Event& v);
void to_json(Json& j, const Query& v);
void to_json(Json& j, const RuleResult& v);
void to_json(Json& j, const ExplainError& v);
void to_json(Json& j, const QuerySample& v);

/// Base64 (standard alphabet, padded).
std::string Base64(const std::string& bytes);

}  // namespace bf::api
