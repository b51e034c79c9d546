#include "analytics/transaction_metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/metric_name.h"

namespace bf::analytics {

namespace {

constexpr auto kTxBoundsNs = [] {
  std::array<std::int64_t, kTxSecondsBounds.size()> ns{};
  for (std::size_t i = 0; i < ns.size(); ++i) ns[i] = static_cast<std::int64_t>(kTxSecondsBounds[i] * 1e9 + 0.5);
  return ns;
}();

std::size_t secondsBucket(Duration d) {
  const std::int64_t ns = d.nanoseconds();
  for (std::size_t i = 0; i < kTxBoundsNs.size(); ++i)
    if (ns <= kTxBoundsNs[i]) return i;
  return kTxBoundsNs.size();
}

std::size_t statementsBucket(std::uint32_t n) {
  for (std::size_t i = 0; i < kTxStatementBounds.size(); ++i)
    if (n <= kTxStatementBounds[i]) return i;
  return kTxStatementBounds.size();
}

// A name component from data; "none" for an empty one.
std::string component(std::string_view text) {
  std::string c = ScrubMetricNameComponent(text);
  return c.empty() ? std::string("none") : c;
}

// Band labels in microseconds, padded like the statement latency bands:
// "band_0001000us_0005000us".
std::string bandName(std::size_t i) {
  constexpr int kWidth = 11;  // "300000000us"
  auto label = [&](std::size_t k, bool lower) -> std::string {
    if (!lower && k >= kTxSecondsBounds.size()) return "inf";
    const double s = lower ? (k == 0 ? 0.0 : kTxSecondsBounds[k - 1]) : kTxSecondsBounds[k];
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lldus", kWidth - 2, static_cast<long long>(s * 1e6 + 0.5));
    return buf;
  };
  return "band_" + label(i, true) + "_" + label(i, false);
}

void addFamilyPoints(transport::Sample& s, const std::string& prefix, const TxFamily& f) {
  using transport::MetricType;
  if (f.count == 0) return;
  s.Add(prefix + ".tput", static_cast<double>(f.count), MetricType::Count);
  for (int o = 0; o < query::kTransactionOutcomes; ++o)
    if (f.outcomes[o] != 0)
      s.Add(prefix + "." + std::string(query::OutcomeName(static_cast<query::TransactionOutcome>(o))) + ".tput",
            static_cast<double>(f.outcomes[o]), MetricType::Count);
  s.Add(prefix + ".time_us", static_cast<double>(f.durationNs / 1000), MetricType::Count);
  s.Add(prefix + ".busy_us", static_cast<double>(f.busyNs / 1000), MetricType::Count);
  if (f.idleNs != 0) s.Add(prefix + ".idle_in_transaction_us", static_cast<double>(f.idleNs / 1000), MetricType::Count);
  s.Add(prefix + ".statements.tput", static_cast<double>(f.statementSum), MetricType::Count);
}

}  // namespace

void TxFamily::merge(const TxFamily& o) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) outcomes[i] += o.outcomes[i];
  for (std::size_t i = 0; i < duration.size(); ++i) duration[i] += o.duration[i];
  for (std::size_t i = 0; i < idle.size(); ++i) idle[i] += o.idle[i];
  for (std::size_t i = 0; i < statements.size(); ++i) statements[i] += o.statements[i];
  durationNs += o.durationNs;
  busyNs += o.busyNs;
  idleNs += o.idleNs;
  statementSum += o.statementSum;
  count += o.count;
}

TxFamily TxFamily::minus(const TxFamily& o) const {
  TxFamily d = *this;
  for (std::size_t i = 0; i < outcomes.size(); ++i) d.outcomes[i] -= o.outcomes[i];
  for (std::size_t i = 0; i < duration.size(); ++i) d.duration[i] -= o.duration[i];
  for (std::size_t i = 0; i < idle.size(); ++i) d.idle[i] -= o.idle[i];
  for (std::size_t i = 0; i < statements.size(); ++i) d.statements[i] -= o.statements[i];
  d.durationNs -= o.durationNs;
  d.busyNs -= o.busyNs;
  d.idleNs -= o.idleNs;
  d.statementSum -= o.statementSum;
  d.count -= o.count;
  return d;
}

void TxFamily::add(const query::TransactionRecord& r) {
  ++outcomes[static_cast<std::size_t>(r.outcome)];
  ++duration[secondsBucket(r.duration)];
  ++idle[secondsBucket(r.idle)];
  ++statements[statementsBucket(r.statements)];
  durationNs += r.duration.nanoseconds();
  busyNs += r.busy.nanoseconds();
  idleNs += r.idle.nanoseconds();
  statementSum += r.statements;
  ++count;
}

namespace {

// Equal texts, compared in words (the last one overlapping the one before)
// rather than by a call to memcmp: names are short, and three calls would
// cost more than the rest of a transaction's accounting.
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word8 = [](const char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  };
  auto word4 = [](const char* s) {
    std::uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word8(p + i) != word8(q + i)) return false;
    return word8(p + n - 8) == word8(q + n - 8);
  }
  if (n >= 4) return word4(p) == word4(q) && word4(p + n - 4) == word4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace

TransactionMetrics::Slot& TransactionMetrics::slotOf(const query::TransactionRecord& r) {
  const std::string_view db = r.Database(), user = r.User(), app = r.App();
  if (lastKey_ && sameText(std::get<0>(*lastKey_), db) && sameText(std::get<1>(*lastKey_), user) &&
      sameText(std::get<2>(*lastKey_), app))
    return *lastSlot_;
  return findSlot(db, user, app);
}

TransactionMetrics::Slot& TransactionMetrics::findSlot(std::string_view db, std::string_view user,
                                                       std::string_view app) {
  TxKey key{std::string(db), std::string(user), std::string(app)};
  auto it = slots_.find(key);
  if (it == slots_.end()) {
    if (slots_.size() >= maxFamilies_) key = TxKey{"other", "other", "other"};
    it = slots_.try_emplace(std::move(key)).first;
  }
  lastKey_ = &it->first;
  lastSlot_ = &it->second;
  return it->second;
}

void TransactionMetrics::add(const query::TransactionRecord& r) {
  std::lock_guard lock(mu_);
  if (r.kind == query::TransactionRecord::Kind::Repeat) {
    const std::uint64_t id = r.last ? r.last->QueryID() : 0;
    auto it = repeats_.find(id);
    if (it == repeats_.end()) {
      if (repeats_.size() >= maxRepeats_) {
        ++repeatOverflow_;
        return;
      }
      it = repeats_.emplace(id, RepeatStat{}).first;
    }
    RepeatStat& st = it->second;
    ++st.detections;
    if (r.repeats >= st.maxRuns) {
      st.maxRuns = r.repeats;
      st.inTransaction = r.repeatInTransaction;
      st.database = std::string(r.Database());
      st.user = std::string(r.User());
      st.app = std::string(r.App());
      st.origin = std::string(r.Origin());
      if (r.last) st.text = r.last->Text();
    }
    ++secondRepeats_[id];
    return;
  }
  Slot& slot = slotOf(r);
  slot.total.add(r);
}

void TransactionMetrics::setOpen(const query::OpenTransactionsState& st) {
  std::lock_guard lock(mu_);
  open_ = st;
}

void TransactionMetrics::addSecond(transport::Sample& s) {
  using transport::MetricType;
  std::lock_guard lock(mu_);
  TxFamily all;
  std::vector<std::pair<const TxKey*, TxFamily>> seconds;
  for (auto& [key, slot] : slots_) {
    if (slot.total.count == slot.reported.count) continue;
    seconds.emplace_back(&key, slot.total.minus(slot.reported));
    all.merge(seconds.back().second);
    slot.reported = slot.total;
  }
  addFamilyPoints(s, "host.transactions", all);
  if (all.count != 0) {
    for (std::size_t i = 0; i < kTxSecondsBuckets; ++i) {
      if (all.duration[i] != 0)
        s.Add("host.transactions.duration." + bandName(i) + ".count", static_cast<double>(all.duration[i]),
              MetricType::Count);
      if (all.idle[i] != 0)
        s.Add("host.transactions.idle_in_transaction." + bandName(i) + ".count",
              static_cast<double>(all.idle[i]), MetricType::Count);
    }
  }
  for (const auto& [key, f] : seconds)
    addFamilyPoints(s, "host.transactions.dbs." + component(std::get<0>(*key)) + "." + component(std::get<1>(*key)) +
                           "." + component(std::get<2>(*key)),
                    f);
  std::uint64_t repeated = 0;
  for (const auto& [id, n] : secondRepeats_) {
    char name[64];
    std::snprintf(name, sizeof name, "host.queries.repeated.%016llx.tput", static_cast<unsigned long long>(id));
    s.Add(name, static_cast<double>(n), MetricType::Count);
    repeated += n;
  }
  if (repeated != 0) s.Add("host.totals.queries.repeated.tput", static_cast<double>(repeated), MetricType::Count);
  const std::uint64_t warnings = query::IdleInTransactionWarnings();
  if (warnings != warningsReported_)
    s.Add("host.transactions.idle_in_transaction_warnings.tput", static_cast<double>(warnings - warningsReported_),
          MetricType::Count);
  warningsReported_ = warnings;
  // The gauges while transactions are open, and once more when none is left.
  if (open_.open != 0 || gaugesNonZero_) {
    s.Add("host.transactions.open", static_cast<double>(open_.open), MetricType::Gauge);
    s.Add("host.transactions.oldest_open_us", static_cast<double>(open_.oldest.value.microseconds()),
          MetricType::Gauge);
    s.Add("host.transactions.longest_idle_in_transaction_us",
          static_cast<double>(open_.longestIdle.value.microseconds()), MetricType::Gauge);
  }
  gaugesNonZero_ = open_.open != 0;
  secondRepeats_.clear();
}

TransactionSnapshot TransactionMetrics::snapshot() const {
  TransactionSnapshot out;
  std::lock_guard lock(mu_);
  for (const auto& [key, slot] : slots_) out.families.emplace(key, slot.total);
  out.repeats = repeats_;
  out.repeatOverflow = repeatOverflow_;
  out.open = open_;
  out.idleWarnings = query::IdleInTransactionWarnings();
  return out;
}

void RunTransactionTask(Channel<Time>& ticks, TransactionMetrics& metrics, transport::StatsQueue* stats,
                        const TransactionTaskOptions& options) {
  while (auto tick = ticks.recv()) {
    const Time now = options.live ? Time::now() : query::OpenTransactionRegistry().latest();
    metrics.setOpen(query::OpenTransactionRegistry().check(now));
    transport::Sample s(options.hostId, transport::Ts::From(*tick));
    metrics.addSecond(s);
    if (stats && (s.GetNumMetrics() > 0 || options.dryRun)) (void)stats->send(std::move(s));
  }
}

}  // namespace bf::analytics
