#include "top/report_model.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "top/text_table.h"

namespace bf::top {

namespace {

std::vector<TimelinePoint> pointsOf(const Timeline& timeline, std::uint32_t periods, double bucketSec) {
  std::vector<TimelinePoint> points(periods);
  for (std::uint32_t i = 0; i < periods; ++i) points[i].offsetSec = i * bucketSec;
  for (const auto& [index, b] : timeline.buckets()) {
    if (index >= periods) continue;
    TimelinePoint& p = points[index];
    p.callsPerSec = static_cast<double>(b.calls) / bucketSec;
    if (b.latency.count() > 0) {
      p.meanUs = static_cast<double>(b.durationNs) / static_cast<double>(b.calls) / 1000.0;
      p.p50Us = b.latency.quantile(0.5) / 1000.0;
      p.p99Us = b.latency.quantile(0.99) / 1000.0;
    }
  }
  return points;
}

std::vector<std::pair<std::string, NameStats>> byTime(const std::map<std::string, NameStats>& m) {
  std::vector<std::pair<std::string, NameStats>> out(m.begin(), m.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.totalNs, a.second.events) > std::tie(b.second.totalNs, b.second.events);
  });
  return out;
}

}  // namespace

std::string formatUtcMillis(std::int64_t unixMs) {
  std::int64_t secs = unixMs / 1000;
  std::int64_t ms = unixMs % 1000;
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

Report buildReport(QueryAggregate& aggregate, const RunInfo& run, std::size_t tableRows, bool fold) {
  Report r;
  r.run = run;
  r.folded = fold;
  r.events = aggregate.events();
  r.calls = aggregate.calls();
  r.errors = aggregate.errors();
  r.users = byTime(aggregate.users());
  r.databases = byTime(aggregate.databases());
  r.applications = byTime(aggregate.applications());
  r.clients = byTime(aggregate.clients());
  r.statements = aggregate.top(SortKey::Total, 0, fold);
  r.other = aggregate.other();
  r.keptLimit = aggregate.capacity();
  r.tableRows = std::min(tableRows, r.statements.size());
  r.bands = aggregate.latencyBands();
  r.errorCodes = aggregate.errorCodes();
  r.slowest = aggregate.slowest();
  r.bucketSec = static_cast<double>(aggregate.bucketMs()) / 1000.0;
  for (const StatementRow& row : r.statements)
    for (const auto& e : row.errorCodes)
      r.statementErrors.push_back({e.code, e.count, e.message, row.action, row.queryId, row.digest, row.user,
                                   row.database});
  std::stable_sort(r.statementErrors.begin(), r.statementErrors.end(),
                   [](const auto& a, const auto& b) { return a.count > b.count; });
  if (aggregate.events() == 0) return r;

  r.firstUnixMs = aggregate.first().unixNanos() / 1000000;
  r.lastUnixMs = aggregate.last().unixNanos() / 1000000;
  r.periodSec = aggregate.periodSeconds();
  r.ratesMeaningful = r.periodSec >= kMinRatePeriodSec && r.calls >= kMinRateCalls;
  r.originUnixMs = aggregate.timelineOriginMs();
  // Periods from the first to the last one that saw an event start.
  std::uint32_t periods = 0;
  if (!aggregate.timeline().buckets().empty()) periods = aggregate.timeline().buckets().back().first + 1;
  r.whole = TimelineSeries{"all statements", "all statements", pointsOf(aggregate.timeline(), periods, r.bucketSec)};
  const std::size_t series = std::max(r.tableRows, std::min(kLeading, r.statements.size()));
  for (std::size_t i = 0; i < series; ++i) {
    const StatementRow& row = r.statements[i];
    std::string label = "#" + std::to_string(i + 1) + " " + terminalText(row.digest, 48);
    r.series.push_back(
        TimelineSeries{queryIdHex(row.queryId), label, pointsOf(aggregate.timelineOf(row, fold), periods, r.bucketSec)});
  }
  return r;
}

}  // namespace bf::top
