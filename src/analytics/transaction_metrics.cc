#include "analytics/transaction_metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/metric_name.h"
#include "common/text.h"

namespace bf::analytics {

namespace {

// Appends a name component from data; "none" for an empty one.
void appendComponent(std::string& out, std::string& scratch, std::string_view text) {
  ScrubMetricNameComponentInto(scratch, text);
  out.append(scratch.empty() ? std::string_view("none") : std::string_view(scratch));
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

// The names of the band points, built once.
struct BandNames {
  std::array<std::string, kTxSecondsBuckets> duration, idle;
  BandNames() {
    for (std::size_t i = 0; i < kTxSecondsBuckets; ++i) {
      duration[i] = "host.transactions.duration." + bandName(i) + ".count";
      idle[i] = "host.transactions.idle_in_transaction." + bandName(i) + ".count";
    }
  }
};

const BandNames& bandNames() {
  static const BandNames names;
  return names;
}

// Adds a family's points under `prefix`; `name` is the storage their names
// are built in.
void addFamilyPoints(transport::Sample& s, std::string_view prefix, const TxFamily& f, std::string& name) {
  using transport::MetricType;
  if (f.count == 0) return;
  const auto add = [&](std::string_view suffix, double value) {
    s.Add(JoinInto(name, {prefix, suffix}), value, MetricType::Count);
  };
  add(".tput", static_cast<double>(f.count));
  for (int o = 0; o < query::kTransactionOutcomes; ++o)
    if (f.outcomes[o] != 0)
      s.Add(JoinInto(name, {prefix, ".", query::OutcomeName(static_cast<query::TransactionOutcome>(o)), ".tput"}),
            static_cast<double>(f.outcomes[o]), MetricType::Count);
  add(".time_us", static_cast<double>(f.durationNs / 1000));
  add(".busy_us", static_cast<double>(f.busyNs / 1000));
  if (f.idleNs != 0) add(".idle_in_transaction_us", static_cast<double>(f.idleNs / 1000));
  add(".statements.tput", static_cast<double>(f.statementSum));
}

}  // namespace

TransactionMetrics::Slot& TransactionMetrics::findSlot(std::string_view db, std::string_view user,
                                                       std::string_view app) {
  auto it = slots_.find(std::tuple<std::string_view, std::string_view, std::string_view>(db, user, app));
  if (it == slots_.end()) {
    TxKey key = slots_.size() >= maxFamilies_ ? TxKey{"other", "other", "other"}
                                              : TxKey{std::string(db), std::string(user), std::string(app)};
    it = slots_.try_emplace(std::move(key)).first;
  }
  return it->second;
}

void TransactionMetrics::Slot::fold() {
  std::erase_if(live, [&](const std::shared_ptr<query::TransactionCounter>& c) {
    if (!c->retired()) return false;
    counted.merge(c->read());
    return true;
  });
}

TxFamily TransactionMetrics::Slot::total() const {
  TxFamily t = counted;
  for (const auto& c : live) t.merge(c->read());
  return t;
}

std::shared_ptr<query::TransactionCounter> TransactionMetrics::counterFor(std::string_view database,
                                                                         std::string_view user,
                                                                         std::string_view app) {
  auto c = std::make_shared<query::TransactionCounter>();
  std::lock_guard lock(mu_);
  Slot& slot = findSlot(database, user, app);
  slot.fold();
  slot.live.push_back(c);
  return c;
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
      it = repeats_.try_emplace(id).first;
      char name[64];
      std::snprintf(name, sizeof name, "host.queries.repeated.%016llx.tput", static_cast<unsigned long long>(id));
      it->second.name = name;
    }
    RepeatStat& st = it->second.stat;
    ++st.detections;
    if (r.repeats >= st.maxRuns) {
      // Assigned in place: the same statement mostly, with the same texts.
      st.maxRuns = r.repeats;
      st.inTransaction = r.repeatInTransaction;
      st.database.assign(r.Database());
      st.user.assign(r.User());
      st.app.assign(r.App());
      st.origin.assign(r.Origin());
      if (r.last) st.text = r.last->Text();
    }
    if (it->second.second++ == 0) secondIds_.push_back(id);
    return;
  }
  findSlot(r.Database(), r.User(), r.App()).counted.add(r);
}

void TransactionMetrics::setOpen(const query::OpenTransactionsState& st) {
  std::lock_guard lock(mu_);
  open_ = st;
}

void TransactionMetrics::addSecond(transport::Sample& s) {
  using transport::MetricType;
  std::lock_guard lock(mu_);
  TxFamily all;
  auto& seconds = secondFamilies_;
  seconds.clear();
  for (auto& [key, slot] : slots_) {
    slot.fold();
    const TxFamily total = slot.total();
    if (total.count == slot.reported.count) continue;
    seconds.emplace_back(&key, total.minus(slot.reported));
    all.merge(seconds.back().second);
    slot.reported = total;
  }
  addFamilyPoints(s, "host.transactions", all, name_);
  if (all.count != 0) {
    const BandNames& bands = bandNames();
    for (std::size_t i = 0; i < kTxSecondsBuckets; ++i) {
      if (all.duration[i] != 0) s.Add(bands.duration[i], static_cast<double>(all.duration[i]), MetricType::Count);
      if (all.idle[i] != 0) s.Add(bands.idle[i], static_cast<double>(all.idle[i]), MetricType::Count);
    }
  }
  for (const auto& [key, f] : seconds) {
    prefix_.assign("host.transactions.dbs.");
    appendComponent(prefix_, scrubbed_, std::get<0>(*key));
    prefix_.push_back('.');
    appendComponent(prefix_, scrubbed_, std::get<1>(*key));
    prefix_.push_back('.');
    appendComponent(prefix_, scrubbed_, std::get<2>(*key));
    addFamilyPoints(s, prefix_, f, name_);
  }
  seconds.clear();
  std::uint64_t repeated = 0;
  // In the order of the ids.
  std::sort(secondIds_.begin(), secondIds_.end());
  for (const std::uint64_t id : secondIds_) {
    Repeated& rep = repeats_.at(id);
    s.Add(rep.name, static_cast<double>(rep.second), MetricType::Count);
    repeated += rep.second;
    rep.second = 0;
  }
  secondIds_.clear();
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
}

TransactionSnapshot TransactionMetrics::snapshot() const {
  TransactionSnapshot out;
  std::lock_guard lock(mu_);
  for (const auto& [key, slot] : slots_) out.families.emplace(key, slot.total());
  for (const auto& [id, rep] : repeats_) out.repeats.emplace(id, rep.stat);
  out.repeatOverflow = repeatOverflow_;
  out.open = open_;
  out.idleWarnings = query::IdleInTransactionWarnings();
  return out;
}

void RunTransactionTask(Channel<Time>& ticks, TransactionMetrics& metrics, transport::StatsQueue* stats,
                        const TransactionTaskOptions& options) {
  const auto recycler = transport::SampleRecycler::New();
  const auto report = [&](Time at, bool always) {
    const Time now = options.live ? Time::now() : query::OpenTransactionRegistry().latest();
    metrics.setOpen(query::OpenTransactionRegistry().check(now));
    transport::Sample s = recycler->take(options.hostId, transport::Ts::From(at));
    metrics.addSecond(s);
    if (stats && (s.GetNumMetrics() > 0 || always)) (void)stats->send(std::move(s));
  };
  while (auto tick = ticks.recv()) report(*tick, options.dryRun);
  // The ticks end after the decoders: what they accounted since the last
  // tick (all of a capture file read in under a second) goes out now.
  report(Time::now() + kSecond, false);
}

}  // namespace bf::analytics
