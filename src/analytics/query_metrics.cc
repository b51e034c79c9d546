#include "analytics/query_metrics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <unordered_set>

#include "analytics/dbstatus.h"
#include "common/format.h"
#include "common/metric_name.h"
#include "common/text.h"
#include "log/log.h"

namespace bf::analytics {

using transport::MetricType;
using transport::Sample;

// ---------------------------------------------------------------------------
// familyStats

familyStats::familyStats(double epsilon) : Quantiles(quantile::Stream::NewTargeted({0.99})) {
  // totals_ passes 0.001, a tenth of the stream's own default, for a tighter rank error in its
  // p99.
  Quantiles.setEpsilon(epsilon);
}

// Runs at the end of addSpecimens, so the figures cover the time since the family's last report.
// Clearing touched keeps an idle family out of the next one.
void familyStats::reset() {
  Count = 0;
  Duration = bf::Duration();
  LockTime = bf::Duration();
  Warnings = AffectedRows = ExaminedRows = NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
  touched = false;
}

// ---------------------------------------------------------------------------
// Histogram

Histogram Histogram::newHistogram(std::size_t minWidth, std::string minUnitStr, std::string maxUnitStr,
                                  const std::vector<std::pair<double, std::string>>& bands) {
  // Labels other than maxUnitStr are zero-padded to one width, so that metric names sort by
  // latency: at width 9, "0us" and "100us" give band_0000000us_0000100us.
  std::size_t width = minWidth;
  width = std::max(width, minUnitStr.size());
  for (const auto& b : bands) width = std::max(width, b.second.size());
  const std::string padding(width, '0');
  auto pad = [&](const std::string& label) {
    return label.size() >= width ? label : padding.substr(0, width - label.size()) + label;
  };
  Histogram h;
  std::string lower = pad(minUnitStr);
  for (const auto& [max, label] : bands) {
    const std::string upper = pad(label);
    h.bands_.push_back(band{0, max, label, "host.totals.queries.latency.band_" + lower + "_" + upper + ".count"});
    lower = upper;
  }
  // The infinite bound takes whatever exceeds the other bands, so a long latency still finds a
  // place in Inc.
  h.bands_.push_back(band{0, std::numeric_limits<double>::infinity(), maxUnitStr,
                          "host.totals.queries.latency.band_" + lower + "_" + maxUnitStr + ".count"});
  return h;
}

Histogram Histogram::Default() {
  return newHistogram(9, "0us", "inf",
                      {{0.0001, "100us"},
                       {0.0005, "500us"},
                       {0.001, "1000us"},
                       {0.005, "5000us"},
                       {0.01, "10000us"},
                       {0.02, "20000us"},
                       {0.04, "40000us"},
                       {0.08, "80000us"},
                       {0.16, "160000us"},
                       {0.32, "320000us"},
                       {0.64, "640000us"},
                       {1.0, "1000000us"}});
}

void Histogram::Inc(double seconds) {
  if (seconds <= 0.000001) return;
  for (auto& b : bands_) {
    // Bands ascend, so the first bound not below the value wins: 0.0005 s lands in the band from
    // 100us to 500us, 0.0006 s in the next.
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void Histogram::AddSpecimen(Sample& sample) const {
  for (const auto& b : bands_) sample.Add(b.name, static_cast<double>(b.count), MetricType::Count);
}

void Histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

std::uint64_t SubsamplingFactor(unsigned captureSubsampling, bool subsampleScaling) {
  if (!subsampleScaling) return 1;
  // Shifting a 64-bit one by 64 or more places is undefined, so such settings give 0. A setting of
  // 3 gives 1 << 3 = 8.
  if (captureSubsampling >= 64) return 0;
  return std::uint64_t{1} << captureSubsampling;
}

// ---------------------------------------------------------------------------
// MetricsAggregator

MetricsAggregator::MetricsAggregator(MetricsOptions options, MetricsHooks hooks, bf::Time start)
    : opt_(std::move(options)),
      hooks_(std::move(hooks)),
      totals_(kFamilyQuantileEpsilon),
      histogram_(Histogram::Default()),
      now_(transport::Ts::From(start)) {
  if (!opt_.disableTagging) newDetector();
  queriesTputName_ = "agents." + opt_.agentSegment + ".queries.tput";
  overflowTotalName_ = "agents." + opt_.agentSegment + ".queries.overflow_events";
  tagsAvgTputName_ = "agents." + opt_.agentSegment + ".tags.avg_tput";
  list_.reserve(16);
}

void MetricsAggregator::newDetector() {
  // Dropping the old detector first leaves none when the hook is unset; the users of detector_
  // test it for null.
  detector_.reset();
  if (hooks_.newTagRateDetector) {
    detector_ = hooks_.newTagRateDetector(opt_.maxSampleSlots, 60, opt_.maxAvgDigestRate);
  }
}

int MetricsAggregator::actionIndex(char letter) {
  for (std::size_t i = 0; i < kActions.size(); ++i) {
    if (kActions[i] == letter) return static_cast<int>(i);
  }
  return -1;
}

// Finds or creates the stats of a name; the key text is copied into the table only for a new
// family.
familyStats* MetricsAggregator::family(NameTable& table, const std::string& key) {
  auto it = table.find(std::string_view(key));
  if (it == table.end()) it = table.emplace(key, std::make_unique<familyStats>()).first;
  return it->second.get();
}

std::size_t MetricsAggregator::perIdFamilies() const {
  std::size_t n = 0;
  for (const auto& t : ids_) n += t.size();
  return n;
}

std::size_t MetricsAggregator::allFamilies() const {
  return perIdFamilies() + dbs_.table.size() + users_.table.size() + verbs_.table.size() + callers_.table.size() +
         tags_.size();
}

namespace {

// The client host of an origin: "[v6]:port" keeps what lies between the
// brackets, "host:port" what precedes the first colon.
std::string_view originHost(std::string_view origin) {
  if (!origin.empty() && origin.front() == '[') {
    const auto close = origin.find(']');
    // Without a closing bracket the whole origin is kept.
    if (close == std::string_view::npos) return origin;
    return origin.substr(1, close - 1);
  }
  const auto colon = origin.find(':');
  return colon == std::string_view::npos ? origin : origin.substr(0, colon);
}

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {
// What a new per-query family holds before its stream grows: the record, its
// table node and a few stream elements.
constexpr std::size_t kNewFamilyBytes = sizeof(familyStats) + 64 + 8 * sizeof(quantile::Sample);
}  // namespace

familyStats* MetricsAggregator::perId(IdTable& table, std::uint64_t id) {
  auto it = table.find(id);
  if (it != table.end()) return it->second.get();
  if (perIdFamilies() < opt_.maxQueryFamilies && idBytes_ + kNewFamilyBytes <= opt_.maxQueryFamilyBytes) {
    idBytes_ += kNewFamilyBytes;
    return table.emplace(id, std::make_unique<familyStats>()).first->second.get();
  }
  ++overflowEvents_;
  ++overflowSinceNotice_;
  if (!lastOverflowNotice_ || now_.seconds() >= lastOverflowNotice_->seconds() + 60) {
    bf::log::Warnf(
        "per-query metrics at their limit (%d statements, %d bytes): %d events of new statements counted under %s",
        perIdFamilies(), idBytes_, overflowSinceNotice_, kOverflowFamilyPrefix);
    lastOverflowNotice_ = now_;
    overflowSinceNotice_ = 0;
  }
  return &overflow_;
}

void MetricsAggregator::measureIdFamilies() {
  std::size_t bytes = 0;
  for (const auto& t : ids_) {
    for (const auto& [id, f] : t) {
      bytes += sizeof(familyStats) + 64 + f->Quantiles.memoryBytes() + f->Errors.capacity() * sizeof(errorStat);
      for (const auto& e : f->Errors) bytes += e.code.capacity();
    }
  }
  idBytes_ = bytes;
}

familyStats* MetricsAggregator::named(NamedTable& t, NameKind kind, std::string_view raw) {
  for (auto& m : t.memo) {
    if (m.used && m.raw == raw) return m.family;
  }
  switch (kind) {
    case NameKind::Database:
      ScrubMetricNameComponentInto(key_, trimSpace(raw));
      if (opt_.digestMetrics) {
        DigestNumbersInto(key2_, key_);
        key_.swap(key2_);
      }
      break;
    case NameKind::User:
    case NameKind::Caller:
    case NameKind::Verb:
      ScrubMetricNameComponentInto(key_, raw);
      break;
  }
  familyStats* f = key_.empty() ? nullptr : family(t.table, key_);
  auto& m = t.memo[t.next++ % t.memo.size()];
  m.raw.assign(raw);
  m.family = f;
  m.used = true;
  return f;
}

void MetricsAggregator::onEvent(query::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  if (ev.Abandoned()) {
    // Not an executed statement: no call, time or quantile.
    ++abandoned_[ev.QueryID()];
    ++abandonedTotal_;
    return;
  }
  const std::string& action = ev.Action();
  const int table = action.empty() ? -1 : actionIndex(action[0]);
  if (table < 0) return;

  const bf::Duration duration = ev.Duration();
  const bool measured = (duration > bf::Duration() && !ev.IsCursorOp()) || action[0] == 'c';
  const bool countBytes = opt_.sendSqlBytes && (action[0] == 'q' || action[0] == 'p');

  familyStats* idFamily = perId(ids_[static_cast<std::size_t>(table)], ev.QueryID());

  if (ev.DigestIsTruncated()) ++truncated_;

  list_.clear();
  list_.push_back(&totals_);
  list_.push_back(idFamily);
  const auto addNamed = [&](NamedTable& t, NameKind kind, std::string_view raw) {
    if (familyStats* f = named(t, kind, raw)) list_.push_back(f);
  };
  if (!opt_.disableDbMetrics && !ev.Database().empty()) addNamed(dbs_, NameKind::Database, ev.Database());
  if (!opt_.disableUserMetrics && !ev.User().empty()) addNamed(users_, NameKind::User, ev.User());
  if (!opt_.disableCallerMetrics && !ev.Origin().empty()) addNamed(callers_, NameKind::Caller, originHost(ev.Origin()));
  addNamed(verbs_, NameKind::Verb, ev.Verb());

  const auto& tags = ev.Tags();
  bool probe = false;
  for (const auto& t : tags) {
    if (t.Name == "bfopts" && t.Value == "sampleexplain") {
      probe = true;
      break;
    }
  }
  if (!probe && tagMetricsOn_) {
    bool counted = false;
    for (const auto& t : tags) {
      // Scrubbed into the aggregator's own key, whose storage is kept: a new
      // key is copied only for a new family.
      TagKey& key = tagKey_;
      ScrubMetricNameComponentInto(key.name, t.Name);
      ScrubMetricNameComponentInto(key.value, t.Value);
      if (key.name.empty() || key.value.empty()) continue;
      if (detector_) detector_->AddTag(key.name, key.value, now_);
      auto tit = tags_.find(key);
      if (tit == tags_.end()) tit = tags_.emplace(key, std::make_unique<familyStats>()).first;
      list_.push_back(tit->second.get());
      counted = true;
    }
    if (counted) list_.push_back(&taggedTotals_);
  }

  if (measured) histogram_.Inc(duration.seconds());

  // The error code is scrubbed once for all families of this event.
  bool hasError = false;
  if (!probe && !ev.Error().empty()) {
    ScrubMetricNameComponentInto(errCode_, ev.Error());
    hasError = !errCode_.empty();
  }
  const std::uint64_t textLen = countBytes ? ev.Text().size() : 0;
  const auto nanos = static_cast<double>(duration.nanoseconds());

  for (familyStats* f : list_) {
    f->touched = true;
    if (measured) {
      ++f->Count;
      f->Duration += duration;
      f->LockTime += ev.LockTime();
    }
    f->AffectedRows += ev.AffectedRows();
    f->ExaminedRows += ev.ExaminedRows();
    if (countBytes) f->RequestLen += textLen;
    if (!probe) {
      f->Warnings += ev.Warnings();
      if (ev.SlowQueryFlag()) ++f->SlowFlag;
      if (ev.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (ev.NoIndexFlag()) ++f->NoIndexFlag;
      if (hasError) {
        ++f->TotalErrors;
        bool found = false;
        for (auto& e : f->Errors) {
          if (e.code == errCode_) {
            ++e.count;
            found = true;
            break;
          }
        }
        if (!found) f->Errors.push_back(errorStat{errCode_, 1});
      }
    }
    f->Quantiles.Insert(nanos);
  }
  ++events_;
}

void MetricsAggregator::addSpecimens(std::string_view prefix, bool protocolErrors, familyStats& f, Sample& s) {
  const std::uint64_t k = opt_.subsampling;
  const auto addNamed = [&](std::initializer_list<std::string_view> parts, double value) {
    s.Add(JoinInto(name_, parts), value, MetricType::Count);
  };
  const auto add = [&](std::string_view suffix, double value) { addNamed({prefix, suffix}, value); };
  // The points go in ascending order of their names, but for the errors (the
  // sample is a set keyed by name; in order, each is added at its end).
  if (f.AffectedRows) add(".affected_rows.tput", static_cast<double>(f.AffectedRows * k));
  // The error totals before the per-code points: a code spelt like the
  // protocol name replaces the protocol total, as it always did.
  const bool withProtocol = protocolErrors && !opt_.protocolName.empty();
  if (f.TotalErrors) {
    add(".errors.tput", static_cast<double>(f.TotalErrors * k));
    if (withProtocol)
      addNamed({prefix, ".errors.", opt_.protocolName, ".tput"}, static_cast<double>(f.TotalErrors * k));
  }
  for (const auto& e : f.Errors) {
    // The per-code product is taken in 32 bits, as the aggregator expects.
    const auto v = static_cast<double>(static_cast<std::uint32_t>(e.count * static_cast<std::uint32_t>(k)));
    addNamed({prefix, ".errors.", e.code, ".tput"}, v);
    if (withProtocol) addNamed({prefix, ".errors.", opt_.protocolName, ".", e.code, ".tput"}, v);
  }
  if (f.Count > 0 && f.LockTime.nanoseconds() != 0) {
    add(".lock_time_us", static_cast<double>(f.LockTime.nanoseconds() * static_cast<std::int64_t>(k) / 1000));
  }
  if (f.NoGoodIndexFlag) add(".no_good_index.tput", static_cast<double>(f.NoGoodIndexFlag * k));
  if (f.NoIndexFlag) add(".no_index.tput", static_cast<double>(f.NoIndexFlag * k));
  if (f.Count > 0) {
    const double p99 = f.Quantiles.Query(0.99);
    if (p99 != 0) add(".p99_latency_us", p99 / 1000.0);
  }
  if (f.ExaminedRows) add(".rows_examined.tput", static_cast<double>(f.ExaminedRows * k));
  if (f.SlowFlag) add(".slow.tput", static_cast<double>(f.SlowFlag * k));
  if (f.RequestLen) add(".sql_bytes", static_cast<double>(f.RequestLen * k));
  if (f.Count > 0) {
    add(".time_us", static_cast<double>(f.Duration.nanoseconds() * static_cast<std::int64_t>(k) / 1000));
    add(".tput", static_cast<double>(f.Count * k));
  }
  if (f.Warnings) add(".warnings.tput", static_cast<double>(f.Warnings * k));
  f.reset();
}

std::optional<Sample> MetricsAggregator::onSecondTick(bf::Time tick) {
  // The check-in is made on each tick, even when there is nothing to report.
  if (hooks_.checkin) hooks_.checkin("SampleMetrics", "OK");
  return buildReport(tick);
}

std::optional<Sample> MetricsAggregator::finalReport(bf::Time now) {
  // No event was counted since the last tick, so nothing would be lost by ending here.
  if (events_ == eventsAtLastReport_) return std::nullopt;
  return buildReport(now + kSecond);
}

std::optional<Sample> MetricsAggregator::buildReport(bf::Time tick) {
  now_ = transport::Ts::From(tick);
  eventsAtLastReport_ = events_;
  if (perIdFamilies() == 0 && abandoned_.empty() && !overflow_.touched && !opt_.dryRun) return std::nullopt;

  Sample s = recycler_->take(opt_.hostId, now_);
  // The statements in ascending order of their metric names: by action
  // letter, then by query id (16 hexadecimal digits sort as the numbers do).
  char prefix[64];
  for (const auto& [id, n] : abandoned_) {
    std::snprintf(prefix, sizeof(prefix), "host.queries.a.%016llx", static_cast<unsigned long long>(id));
    s.Add(JoinInto(name_, {prefix, ".abandoned.tput"}), static_cast<double>(n), MetricType::Count);
  }
  if (!abandoned_.empty()) {
    s.Add("host.totals.queries.abandoned.tput", static_cast<double>(abandonedTotal_), MetricType::Total);
    abandoned_.clear();
  }
  for (const char letter : {'c', 'e', 'f', 'p', 'q'}) {
    const auto& table = ids_[static_cast<std::size_t>(actionIndex(letter))];
    reportOrder_.clear();
    for (const auto& [id, f] : table) {
      if (f->touched) reportOrder_.emplace_back(id, f.get());
    }
    std::sort(reportOrder_.begin(), reportOrder_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, f] : reportOrder_) {
      std::snprintf(prefix, sizeof(prefix), "host.queries.%c.%016llx", letter, static_cast<unsigned long long>(id));
      addSpecimens(prefix, true, *f, s);
    }
  }
  if (overflow_.touched) addSpecimens(kOverflowFamilyPrefix, true, overflow_, s);
  if (totals_.Count != 0) addSpecimens("host.totals.queries", true, totals_, s);
  const auto reportTable = [&](NamedTable& table, const char* base) {
    for (auto& [key, f] : table.table) {
      if (f->touched) addSpecimens(JoinInto(prefix_, {base, key}), false, *f, s);
    }
  };
  reportTable(dbs_, "host.dbs.");
  reportTable(users_, "host.users.");
  reportTable(verbs_, "host.verbs.");
  reportTable(callers_, "host.callers.");

  if (taggedTotals_.Count != 0 && tagMetricsOn_) {
    bool report = false;
    if (detector_) s.Add(tagsAvgTputName_, detector_->PreviousAvgRate(), MetricType::Gauge);
    if (detector_ && detector_->HighRate()) {
      handleHighTagRate();
      if (tagMetricsOn_) {
        newDetector();
      } else {
        detector_.reset();
      }
    } else {
      const bool primed = detector_ && detector_->Primed();
      report = primed || taggedTotals_.Count < static_cast<std::uint64_t>(opt_.maxAvgDigestRate);
    }
    if (report) {
      for (auto& [key, f] : tags_) {
        if (f->touched)
          addSpecimens(JoinInto(prefix_, {"host.queries.tagged.", key.name, ".", key.value}), false, *f, s);
      }
      addSpecimens("host.totals.queries.tagged", false, taggedTotals_, s);
    } else {
      if (!tags_.empty()) tags_ = TagTable();
      taggedTotals_.reset();
    }
  }

  histogram_.AddSpecimen(s);
  histogram_.Reset();
  measureIdFamilies();

  if (s.GetNumMetrics() == 0 && !opt_.dryRun) return std::nullopt;
  s.Add(queriesTputName_, static_cast<double>(events_), MetricType::Total);
  s.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), MetricType::Total);
  if (overflowEvents_ != 0) s.Add(overflowTotalName_, static_cast<double>(overflowEvents_), MetricType::Total);
  return s;
}

void MetricsAggregator::onMinuteTick(bf::Time tick) {
  bf::log::Debugln("minute ticker", tick.rfc3339Nano());
  const auto sweep = [](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second->Count == 0) {
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (auto& t : ids_) sweep(t);
  measureIdFamilies();
  for (NamedTable* t : {&dbs_, &users_, &verbs_, &callers_}) {
    sweep(t->table);
    t->forget();  // the memo may point at a family just deleted
  }
  sweep(tags_);
}

// Blocks one tag name through the hook; without a hook the fallback is to turn off all tag
// metrics.
void MetricsAggregator::blacklist(std::string_view name) {
  if (hooks_.blacklistTag) {
    hooks_.blacklistTag(name);
    return;
  }
  bf::log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
  tagMetricsOn_ = false;
}

void MetricsAggregator::handleHighTagRate() {
  const std::size_t count = tags_.size();
  const auto bound = static_cast<std::size_t>(opt_.maxAvgDigestRate * 10);
  // The detector is overruled while few distinct tags are held: with maxAvgDigestRate 100,
  // anything below 1000 tags is a misfire.
  if (count < bound) {
    bf::log::Printf("tagrate detector misfire: %d < %d tags", count, bound);
    return;
  }
  std::unordered_map<std::string_view, std::size_t> perName;
  std::string_view mode;
  std::size_t modeCount = 0;
  for (const auto& [key, f] : tags_) {
    // Keys are distinct name and value pairs, so this counts the distinct values of each name.
    const std::size_t c = ++perName[key.name];
    if (c > modeCount) {
      modeCount = c;
      mode = key.name;
    }
  }
  // mode is a view into a key of tags_; the copy does not depend on that table.
  const std::string modeName(mode);
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(count)));
  // Tells one runaway name from too many names. With 10000 tags the limit is 100: a name with 150
  // values is blocked alone, but if no name reaches 100, blocking one would help little and tag
  // metrics go off.
  if (modeCount < root) {
    bf::log::Warnf("too many tag names [%d names for %d tags, %d on mode], disabling tag metrics", perName.size(),
                   count, modeCount);
    tagMetricsOn_ = false;
  } else {
    bf::log::Printf("tag %q triggered the Tag Rate detector [%d in %d; %d tag names], blocking", modeName, modeCount,
                    count, perName.size());
    blacklist(modeName);
  }
  if (!hooks_.sendHighTagRateEvent) return;
  HighTagRateEvent ev;
  ev.Start = bf::Time::now().unix();
  ev.Host = opt_.hostId;
  ev.Type = "High Distinct Tag Rate";
  ev.Metric = tagsAvgTputName_;
  // Tested after blacklist, which may itself have turned tag metrics off, so the event describes
  // the actual outcome.
  if (!tagMetricsOn_) {
    ev.Level = "warn";
    ev.Message = "High distinct tag rate detected. Tag metrics disabled. Please contact Brackenfold for support.";
  } else {
    ev.Level = "info";
    ev.Message =
        bf::format("High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.", modeName);
  }
  const Status st = hooks_.sendHighTagRateEvent(ev);
  if (!st.ok()) bf::log::Warnf("Failed to send high distinct tag rate event [%s]: %v", ev.Message, st.error().text());
}

// ---------------------------------------------------------------------------
// The task

void SampleMetrics(query::EventSpanQueue& events, Channel<transport::Sample>& stats, Channel<bf::Time>& secondTicks,
                   Channel<bf::Time>& minuteTicks, MetricsOptions options, MetricsHooks hooks) {
  const bool dryRun = options.dryRun;
  MetricsAggregator agg(std::move(options), std::move(hooks));
  bool eventsOpen = true;
  bool minutesOpen = true;
  // Ending without reporting the events of the current second would lose them
  // (a capture file is often read in well under a second): report them first.
  const auto finish = [&] {
    if (auto sample = agg.finalReport(bf::Time::now())) {
      if (stats.send(std::move(*sample))) dbstatus::SetCheckPoint();
    }
  };
  std::vector<query::EventSpan> batch;
  bool eventsClosed = false;
  std::optional<bf::Time> minute;
  std::optional<bf::Time> second;
  const auto account = [&] {
    for (const auto& span : batch) {
      for (const auto& e : span) {
        if (e) agg.onEvent(*e);
      }
    }
    batch.clear();  // the batches are shared with other consumers: let them go now
  };
  // One Select for as long as the watched queues stay the same: it rotates the
  // queue it polls first, so a busy event queue cannot starve the ticks.
  std::optional<Select> sel;
  int evIdx = -1, minIdx = -1, secIdx = -1;
  for (;;) {
    if (!sel) {
      sel.emplace();
      int next = 0;
      evIdx = minIdx = -1;
      if (eventsOpen) {
        sel->recvBatch(events, batch, eventsClosed);
        evIdx = next++;
      }
      if (minutesOpen) {
        sel->recv(minuteTicks, minute);
        minIdx = next++;
      }
      sel->recv(secondTicks, second);
      secIdx = next;
    }
    const int fired = sel->wait();
    if (fired == evIdx) {
      account();
      if (eventsClosed) {
        if (!dryRun) return finish();
        eventsOpen = false;  // dry run: keep reporting every second until the ticker stops
        sel.reset();
        continue;
      }
    } else if (fired == minIdx) {
      if (!minute) {
        minutesOpen = false;
        sel.reset();
        continue;
      }
      agg.onMinuteTick(*minute);
    } else if (fired == secIdx) {
      // Events waiting in a batch belong to the second that just ended.
      if (eventsOpen) {
        events.takeAll(batch);
        account();
      }
      if (!second) return finish();
      if (auto sample = agg.onSecondTick(*second)) {
        if (!stats.send(std::move(*sample))) return;
        dbstatus::SetCheckPoint();
      }
    }
  }
}

}  // namespace bf::analytics
