/*
 * Turns the API records into ordered JSON. The JSON library finds the to_json overloads by
 * argument type, so a record that holds others, such as a status with its tasks or a sample with
 * its failed rules, converts them by plain assignment. Each overload starts from a fresh object,
 * and the order of its assignments is the member order in the output. The floats of events and
 * samples go through JsonNumber, whose exception ends the whole conversion.
 */
#include "api/records.h"

#include <openssl/evp.h>

#include <cmath>

#include "common/format.h"

namespace bf::api {

Json JsonNumber(double v) {
  if (!std::isfinite(v)) throw JsonEncodeError(bf::format("json: unsupported value: %v", v));
  // Below 2^53 in magnitude a whole double converts to an integer exactly: 3.0 is written as 3,
  // while 2.5 and 1e300 stay floats. The range test also keeps the cast within int64.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

std::string Base64(const std::string& bytes) {
  // Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8. The encoder
  // also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool QuerySample::CanExplain() const {
  // Plan and ExplainErr are tested for presence, so a plan holding JSON null still counts as
  // attached.
  return !Text.empty() && !Truncated && !Plan && !ExplainErr;
}

void to_json(Json& j, const AgentTaskStatus& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  // An empty list is written as null, like any list that was never filled.
  j["tasks"] = v.Tasks.empty() ? Json(nullptr) : Json(v.Tasks);
}

void to_json(Json& j, const AgentFeature& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["state"] = v.State;
  j["severity"] = v.Severity;
  j["extra"] = v.Extra;
  if (!v.Attributes.empty()) j["attributes"] = v.Attributes;
  j["ts"] = v.Ts;
}

void to_json(Json& j, const ConfigElem& v) {
  j = Json::object();
  j["value"] = v.Value;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = true;
}

void to_json(Json& j, const ConfigData& v) {
  j = Json::object();
  j["Elems"] = v.Elems.empty() ? Json(nullptr) : Json(v.Elems);
}

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = JsonNumber(v.Duration);
  j["level"] = v.Level;
  j["score"] = JsonNumber(v.Score);
  // Decimal text keeps all 64 bits even for readers that store numbers as doubles.
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = true;
  if (v.Resolved) j["resolved"] = true;
}

void to_json(Json& j, const Query& v) {
  j = Json::object();
  j["id"] = std::to_string(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
}

void to_json(Json& j, const RuleResult& v) {
  j = Json::object();
  j["id"] = v.Id;
  if (!v.Message.empty()) j["message"] = v.Message;
}

void to_json(Json& j, const ExplainError& v) {
  j = Json::object();
  j["code"] = v.Code;
  j["codeStr"] = v.CodeStr;
  j["message"] = v.Message;
}

void to_json(Json& j, const QuerySample& v) {
  j = Json::object();
  j["query"] = std::to_string(v.Query);
  j["db"] = v.Db;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["applicationName"] = v.ApplicationName;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = JsonNumber(v.Latency);
  // The text may hold bytes that are not valid UTF-8, which the JSON library refuses to write by
  // default.
  j["text"] = Base64(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (v.Plan) j["plan"] = *v.Plan;
  j["FailedRules"] = v.FailedRules.empty() ? Json(nullptr) : Json(v.FailedRules);
  if (v.ExplainErr) j["explainError"] = *v.ExplainErr;
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  if (!v.TextEmptyReason.empty()) j["textEmptyReason"] = v.TextEmptyReason;
}

}  // namespace bf::api
