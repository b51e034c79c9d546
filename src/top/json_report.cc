#include "top/json_report.h"

#include <cmath>
#include <cstdio>

#include "top/sqlstate_names.h"

namespace bf::top {

const char* const kQuantileMethod =
    "p50 and p99 of a statement are exact (nearest rank over all its durations) while it has at most "
    "512 calls; past that they come from log-scale bins 1.1% wide (within 0.55% of a true duration); "
    "p50 and p99 over time come from log-scale bins 2.2% wide";

namespace {

// Microseconds to the nanosecond: the rest is noise of the division.
double micros(double us) {
  // 12.34567 us is scaled to 12345.67, rounded to 12346 and returned as 12.346.
  return std::round(us * 1000.0) / 1000.0;
}

nlohmann::json counts(const std::vector<std::pair<std::string, NameStats>>& v) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, n] : v) out[name] = n.events;
  return out;
}

nlohmann::json nameTable(const std::vector<std::pair<std::string, NameStats>>& v) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, n] : v)
    out.push_back({{"name", name},
                   {"events", n.events},
                   {"calls", n.calls},
                   {"total_us", micros(static_cast<double>(n.totalNs) / 1000.0)},
                   {"errors", n.errors}});
  return out;
}

nlohmann::json nameCounts(const NameCounts& v) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, n] : v) out[name] = n;
  return out;
}

nlohmann::json statementJson(const StatementRow& s, std::size_t rank, bool rates) {
  nlohmann::json codes = nlohmann::json::object();
  for (const auto& e : s.errorCodes) codes[e.code] = e.count;
  nlohmann::json j = {{"action", s.action},
                      {"query_id", queryIdHex(s.queryId)},
                      {"digest", s.digest},
                      {"example", s.example},
                      {"user", s.user},
                      {"database", s.database},
                      {"calls", s.calls},
                      {"calls_per_sec", rates ? nlohmann::json(s.callsPerSec) : nlohmann::json()},
                      {"total_us", micros(s.totalUs)},
                      {"mean_us", micros(s.meanUs)},
                      {"p50_us", micros(s.p50Us)},
                      {"p99_us", micros(s.p99Us)},
                      {"max_us", micros(s.maxUs)},
                      {"rows", s.rows},
                      {"errors", s.errors},
                      {"error_codes", codes},
                      {"complete", s.complete},
                      {"applications", nameCounts(s.applications)},
                      {"clients", nameCounts(s.clients)}};
  if (rank > 0) j["rank"] = rank;
  if (s.users != 1) j["users"] = s.users;
  if (s.databases != 1) j["databases"] = s.databases;
  return j;
}

nlohmann::json pointsJson(const std::vector<TimelinePoint>& points) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : points)
    out.push_back({{"t_s", p.offsetSec},
                   {"calls_per_sec", p.callsPerSec},
                   {"mean_us", micros(p.meanUs)},
                   {"p50_us", micros(p.p50Us)},
                   {"p99_us", micros(p.p99Us)}});
  return out;
}

}  // namespace

nlohmann::json reportJson(const Report& r) {
  nlohmann::json j;
  j["source"] = r.run.source;
  j["bindings"] = r.run.bindings;
  j["first"] = r.events > 0 ? formatUtcMillis(r.firstUnixMs) : "";
  j["last"] = r.events > 0 ? formatUtcMillis(r.lastUnixMs) : "";
  j["period_s"] = r.periodSec;
  j["events"] = r.events;
  j["calls"] = r.calls;
  j["errors"] = r.errors;
  j["connections"] = r.run.connections;
  j["encrypted_connections"] = r.run.encryptedConnections;
  j["decode_errors"] = r.run.decodeErrors;
  j["capture_drops"] = r.run.captureDrops;
  j["users"] = counts(r.users);
  j["databases"] = counts(r.databases);
  j["applications"] = counts(r.applications);
  j["quantiles"] = kQuantileMethod;
  j["folded"] = r.folded;
  j["by_user"] = nameTable(r.users);
  j["by_database"] = nameTable(r.databases);
  j["by_application"] = nameTable(r.applications);
  j["by_client"] = nameTable(r.clients);

  nlohmann::json statements = nlohmann::json::array();
  for (std::size_t i = 0; i < r.statements.size(); ++i)
    statements.push_back(statementJson(r.statements[i], i + 1, r.ratesMeaningful));
  j["statements"] = statements;
  j["statements_kept_at_most"] = r.keptLimit;
  j["other"] = r.other ? statementJson(*r.other, 0, r.ratesMeaningful) : nlohmann::json();

  nlohmann::json slowest = nlohmann::json::array();
  for (const auto& c : r.slowest)
    slowest.push_back({{"start", formatUtcMillis(c.startUnixNs / 1000000)},
                       {"duration_us", micros(static_cast<double>(c.durationNs) / 1000.0)},
                       {"action", c.action},
                       {"query_id", queryIdHex(c.queryId)},
                       {"user", c.user},
                       {"database", c.database},
                       {"application", c.application},
                       {"client", c.client},
                       {"text", c.text}});
  j["slowest"] = slowest;

  nlohmann::json leading = nlohmann::json::array();
  for (std::size_t i = 0; i < r.series.size() && i < kLeading; ++i)
    leading.push_back({{"query_id", r.series[i].name}, {"points", pointsJson(r.series[i].points)}});
  j["timeline"] = {{"origin", r.events > 0 ? formatUtcMillis(r.originUnixMs) : ""},
                   {"period_s", r.bucketSec},
                   {"all", pointsJson(r.whole.points)},
                   {"leading", leading}};

  nlohmann::json bands = nlohmann::json::array();
  for (const auto& [le, n] : r.bands) {
    char label[32];
    std::snprintf(label, sizeof label, "%.0fus", le);
    bands.push_back({{"le", std::isinf(le) ? std::string("inf") : std::string(label)},
                     {"le_us", std::isinf(le) ? nlohmann::json("inf") : nlohmann::json(le)},
                     {"count", n}});
  }
  j["latency_bands"] = bands;

  nlohmann::json errors = nlohmann::json::array();
  for (const auto& e : r.errorCodes) {
    nlohmann::json examples = nlohmann::json::array();
    for (const auto& x : e.examples) examples.push_back({{"digest", x.digest}, {"text", x.text}});
    errors.push_back({{"code", e.code},
                      {"name", std::string(sqlstateName(e.code))},
                      {"message", e.message},
                      {"count", e.count},
                      {"examples", examples}});
  }
  j["errors_by_code"] = errors;
  nlohmann::json byStatement = nlohmann::json::array();
  for (const auto& e : r.statementErrors)
    byStatement.push_back({{"code", e.code},
                           {"count", e.count},
                           {"message", e.message},
                           {"action", e.action},
                           {"query_id", queryIdHex(e.queryId)},
                           {"digest", e.digest},
                           {"user", e.user},
                           {"database", e.database}});
  j["errors_by_statement"] = byStatement;
  return j;
}

std::string reportJsonText(const Report& report) {
  return reportJson(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace bf::top
