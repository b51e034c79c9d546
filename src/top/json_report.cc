/*
 * Turns a filled Report into a JSON value and, through reportJsonText, into indented text.
 * reportJson copies the run's totals first and then builds the statements, the timeline, the
 * latency bands and the errors as separate arrays, with counts and pointsJson converting the parts
 * that repeat. Nothing is escaped or shortened here, and every statement is listed, not just the
 * rows of the HTML table.
 */
#include "top/json_report.h"

#include <cmath>

namespace bf::top {

// Both reports print this text, the HTML page in its closing note and the JSON under "quantiles".
// It is prose only: changing a limit or the bin width in the calculation does not update it.
const char* const kQuantileMethod =
    "p50 and p99 of a statement are exact (nearest rank over all its durations) while it has at most "
    "65536 calls and the run at most 8M; past that they come from the agent's quantile stream targeted "
    "at 0.5 and 0.99 (1% rank error); p50 and p99 over time come from log-scale bins 2.2% wide";

namespace {

// Microseconds to the nanosecond: the rest is noise of the division.
double micros(double us) {
  // 12.34567 us is scaled to 12345.67, rounded to 12346 and returned as 12.346.
  return std::round(us * 1000.0) / 1000.0;
}

// Names become object keys, which nlohmann::json keeps sorted, so the order of the vector is lost
// and a reader who wants the largest first must sort by count. A name that occurred twice would
// keep its last count.
nlohmann::json counts(const std::vector<std::pair<std::string, std::uint64_t>>& v) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, n] : v) out[name] = n;
  return out;
}

nlohmann::json pointsJson(const std::vector<TimelinePoint>& points) {
  // Starting from an explicit array makes an empty timeline print as [] and not as null. Periods
  // without a latency keep their stored number here; only the HTML chart turns zeros into NaN.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : points)
    out.push_back({{"t_s", p.offsetSec},
                   {"calls_per_sec", p.callsPerSec},
                   {"p50_us", micros(p.p50Us)},
                   {"p99_us", micros(p.p99Us)}});
  return out;
}

}  // namespace

nlohmann::json reportJson(const Report& r) {
  nlohmann::json j;
  j["source"] = r.run.source;
  j["bindings"] = r.run.bindings;
  // With no events both times are empty strings, so the keys are present in every report.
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

  nlohmann::json statements = nlohmann::json::array();
  for (std::size_t i = 0; i < r.statements.size(); ++i) {
    const StatementRow& s = r.statements[i];
    nlohmann::json codes = nlohmann::json::object();
    for (const auto& [code, n] : s.errorCodes) codes[code] = n;
    // The nested braces of name and value pairs form one object per statement. Times are in
    // microseconds, unlike the milliseconds of the HTML table.
    statements.push_back({{"rank", i + 1},
                          {"action", s.action},
                          {"query_id", queryIdHex(s.queryId)},
                          {"digest", s.digest},
                          {"example", s.example},
                          {"user", s.user},
                          {"database", s.database},
                          {"calls", s.calls},
                          {"calls_per_sec", s.callsPerSec},
                          {"total_us", micros(s.totalUs)},
                          {"mean_us", micros(s.meanUs)},
                          {"p50_us", micros(s.p50Us)},
                          {"p99_us", micros(s.p99Us)},
                          {"max_us", micros(s.maxUs)},
                          {"rows", s.rows},
                          {"errors", s.errors},
                          {"error_codes", codes}});
  }
  j["statements"] = statements;

  nlohmann::json leading = nlohmann::json::array();
  // The series name is written as the query id here, whereas the HTML charts show the label.
  for (const auto& s : r.leading) leading.push_back({{"query_id", s.name}, {"points", pointsJson(s.points)}});
  j["timeline"] = {{"origin", r.events > 0 ? formatUtcMillis(r.originUnixMs) : ""},
                   {"period_s", r.bucketSec},
                   {"all", pointsJson(r.whole.points)},
                   {"leading", leading}};

  nlohmann::json bands = nlohmann::json::array();
  // The labels go out unchanged, including that of the last band, which the HTML chart renames to
  // "> 1s".
  for (const auto& [label, n] : r.bands) bands.push_back({{"le", label}, {"count", n}});
  j["latency_bands"] = bands;

  nlohmann::json errors = nlohmann::json::array();
  for (const auto& e : r.errorCodes) {
    nlohmann::json examples = nlohmann::json::array();
    for (const auto& x : e.examples) examples.push_back({{"digest", x.digest}, {"text", x.text}});
    errors.push_back({{"code", e.code}, {"count", e.count}, {"examples", examples}});
  }
  j["errors_by_code"] = errors;
  return j;
}

std::string reportJsonText(const Report& report) {
  return reportJson(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace bf::top
