#pragma once

// Per-query metrics: statistics per statement, database, user and client, reported each second.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/quantile.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/time.h"
#include "query/query_event.h"
#include "transport/sender.h"
#include "transport/timestamp.h"

namespace bf::analytics {

/// Count of one error code in one family.
struct errorStat {
  std::string code;  ///< the scrubbed error text
  std::uint32_t count = 0;
};

/// Allowed rank error of every family's duration stream. With the stream's
/// default of 1% the query at 0.99 may look as far as the top of the summary
/// and reports the maximum; a tenth of a percent keeps the answer between
/// the 98.8th and 99.2nd percentile.
inline constexpr double kFamilyQuantileEpsilon = 0.001;

/// Statistics of one measured thing (a statement, a database, a user...)
/// since the last one-second report.
struct familyStats {
  std::uint64_t Count = 0;  ///< measured executions
  bf::Duration Duration;    ///< sum of the measured executions' durations
  bf::Duration LockTime;
  std::uint64_t Warnings = 0;
  std::uint64_t AffectedRows = 0;
  std::uint64_t ExaminedRows = 0;
  std::uint64_t NoIndexFlag = 0;
  std::uint64_t NoGoodIndexFlag = 0;
  std::uint64_t SlowFlag = 0;
  std::uint64_t TotalErrors = 0;
  std::uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;  ///< in order of first appearance
  quantile::Stream Quantiles;     ///< durations in ns, targeted at 0.99
  /// Something was added since the last report; untouched families report nothing.
  bool touched = false;

  /// A zeroed accumulator whose stream targets 0.99 with the given error.
  explicit familyStats(double epsilon = kFamilyQuantileEpsilon);
  /// Zeroes the counters, empties the error list and the stream.
  void reset();
};

/// The agent-wide latency histogram: thirteen bands of statement durations.
class Histogram {
public:
  struct band {
    std::uint64_t count = 0;
    double max = 0;       ///< upper bound in seconds (inclusive)
    std::string unitStr;  ///< label of the upper bound
    std::string name;     ///< metric name, built once
  };

  /// Builds a histogram from its finite bands (upper bound in seconds, label);
  /// a last band up to infinity labelled `maxUnitStr` is appended. Labels are
  /// left-padded with "0" to the longest label (at least `minWidth`).
  static Histogram newHistogram(std::size_t minWidth, std::string minUnitStr, std::string maxUnitStr,
                                const std::vector<std::pair<double, std::string>>& bands);
  /// The agent's thirteen bands from 100us to infinity.
  static Histogram Default();

  /// Counts one duration in seconds; durations of at most 1us are not counted.
  void Inc(double seconds);
  /// Adds one "c" point per band (its count).
  void AddSpecimen(transport::Sample& sample) const;
  void Reset();
  const std::vector<band>& bands() const { return bands_; }

private:
  std::vector<band> bands_;
};

/// The tag rate detector the metrics task feeds with every tag pair it counts.
class TagRateDetector {
public:
  virtual ~TagRateDetector() = default;
  virtual void AddTag(std::string_view name, std::string_view value, transport::Ts now) = 0;
  /// Enough history to judge the rate.
  virtual bool Primed() const = 0;
  /// The rate of new tag pairs stayed too high.
  virtual bool HighRate() const = 0;
  /// The average rate of new tag pairs over the last completed window.
  virtual double PreviousAvgRate() const = 0;
};
/// Makes a tag rate detector: (slots, window in seconds, rate threshold).
using TagRateDetectorFactory =
    std::function<std::unique_ptr<TagRateDetector>(int slots, std::uint32_t windowSeconds, double rate)>;

/// The service event announcing a reaction to a high distinct tag rate.
struct HighTagRateEvent {
  std::int64_t Start = 0;  ///< Unix seconds
  std::uint64_t Host = 0;
  std::string Type;
  std::string Metric;
  std::string Level;
  std::string Message;
};

/// Settings of the metrics task, read from the options at start-up.
struct MetricsOptions {
  std::uint64_t hostId = 0;
  bool dryRun = false;
  bool digestMetrics = true;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool disableTagging = false;
  bool sendSqlBytes = false;
  int maxSampleSlots = 7500;
  double maxAvgDigestRate = 10.0;
  /// Counts and times are multiplied by this (see SubsamplingFactor).
  std::uint64_t subsampling = 1;
  std::string agentSegment = "bf_pgsql_query";
  /// Protocol name in protocol-qualified error metrics; empty means none.
  std::string protocolName = "pgsql";
  /// Ceiling of the per-query families (all action tables together): their
  /// number and the bytes they hold. Beyond it the events of statements
  /// without a family are counted under the overflow family until the minute
  /// sweep makes room.
  std::size_t maxQueryFamilies = 20000;
  std::size_t maxQueryFamilyBytes = std::size_t{128} << 20;
};

/// Prefix of the family that counts statements beyond the ceiling.
inline constexpr std::string_view kOverflowFamilyPrefix = "host.queries.overflow";

/// 2^captureSubsampling when scaling is on (0 from 64 up), else 1.
std::uint64_t SubsamplingFactor(unsigned captureSubsampling, bool subsampleScaling);

/// What the metrics task calls outside itself. Every member may be empty.
struct MetricsHooks {
  /// Adds a tag name to the digest's tag blacklist. Empty: a fallback that
  /// warns and switches tag metrics off.
  std::function<void(std::string_view name)> blacklistTag;
  /// Makes the tag rate detector. Empty: tags are counted but their rate is
  /// not watched (no detector is ever primed).
  TagRateDetectorFactory newTagRateDetector;
  /// Sends an event through the API client. Empty: no API client, no event.
  std::function<Status(const HighTagRateEvent&)> sendHighTagRateEvent;
  /// Reports a task state to check-in ("SampleMetrics", "OK").
  std::function<void(const std::string& name, const std::string& state)> checkin;
};

/// The metrics task's state: family tables, histogram, counters and tag
/// machinery. Driven by SampleMetrics; usable directly in tests.
class MetricsAggregator {
public:
  MetricsAggregator(MetricsOptions options, MetricsHooks hooks, bf::Time start = bf::Time::now());

  /// Accounts one query event.
  void onEvent(query::QueryEvent& ev);
  /// Builds the one-second report for the tick at `tick`; nothing when there
  /// is nothing to send this second. Resets what it reports.
  std::optional<transport::Sample> onSecondTick(bf::Time tick);
  /// The report of what arrived since the last tick when the task ends, so
  /// that the last partial second is not lost; stamped with the second the
  /// next tick would have carried. Nothing when no event arrived since.
  std::optional<transport::Sample> finalReport(bf::Time now);
  /// Forgets every family without a measured execution since the last report.
  void onMinuteTick(bf::Time tick);

  /// Adds a family's metrics under `prefix` and resets it.
  void addSpecimens(std::string_view prefix, bool protocolErrors, familyStats& f, transport::Sample& s);

  std::uint64_t eventsCounted() const { return events_; }
  /// Events counted under the overflow family since start.
  std::uint64_t overflowEvents() const { return overflowEvents_; }
  /// Bytes the per-query families held at the last report, plus an estimate
  /// for those made since.
  std::size_t perIdFamilyBytes() const { return idBytes_; }
  std::uint64_t truncatedDigests() const { return truncated_; }
  /// Requests never answered, since the start.
  std::uint64_t abandonedRequests() const { return abandonedTotal_; }
  bool tagMetricsOn() const { return tagMetricsOn_; }
  /// Number of families in the per-action tables, and in all tables.
  std::size_t perIdFamilies() const;
  std::size_t allFamilies() const;

  /// The reaction to a high rate of new tag pairs: blacklists the dominant tag
  /// name or switches tag metrics off, and announces it.
  void handleHighTagRate();

private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using FamilyPtr = std::unique_ptr<familyStats>;
  using IdTable = std::unordered_map<std::uint64_t, FamilyPtr>;
  using NameTable = std::unordered_map<std::string, FamilyPtr, StringHash, std::equal_to<>>;
  struct TagKey {
    std::string name;
    std::string value;
    bool operator==(const TagKey&) const = default;
  };
  struct TagKeyHash {
    std::size_t operator()(const TagKey& k) const {
      return std::hash<std::string>{}(k.name) * 31 + std::hash<std::string>{}(k.value);
    }
  };
  using TagTable = std::unordered_map<TagKey, FamilyPtr, TagKeyHash>;

  // A name table with a memo of the last few names seen as the events carry
  // them, so that a run of events of one database, user, client or verb finds
  // its family without scrubbing the name and hashing it again.
  struct NamedTable {
    struct Memo {
      std::string raw;
      familyStats* family = nullptr;  ///< null: the name has no family
      bool used = false;
    };
    NameTable table;
    std::array<Memo, 4> memo;
    std::size_t next = 0;
    void forget() {
      for (auto& m : memo) m.used = false;
    }
  };
  enum class NameKind { Database, User, Caller, Verb };

  static constexpr std::array<char, 5> kActions = {'q', 'e', 'f', 'p', 'c'};
  static int actionIndex(char letter);
  familyStats* family(NameTable& table, const std::string& key);
  familyStats* named(NamedTable& t, NameKind kind, std::string_view raw);
  // The family of a query id in its action table, or the overflow family
  // when it has none and the ceiling leaves no room for one.
  familyStats* perId(IdTable& table, std::uint64_t id);
  void measureIdFamilies();
  void blacklist(std::string_view name);
  void newDetector();
  std::optional<transport::Sample> buildReport(bf::Time tick);

  MetricsOptions opt_;
  MetricsHooks hooks_;
  std::array<IdTable, 5> ids_;
  NamedTable dbs_, users_, verbs_, callers_;
  TagTable tags_;
  TagKey tagKey_;  // the key of an event's tag, scrubbed
  familyStats totals_;
  familyStats taggedTotals_;
  familyStats overflow_;
  std::size_t idBytes_ = 0;
  std::uint64_t overflowEvents_ = 0;
  std::uint64_t overflowSinceNotice_ = 0;
  std::optional<transport::Ts> lastOverflowNotice_;
  Histogram histogram_;
  std::unique_ptr<TagRateDetector> detector_;
  bool tagMetricsOn_ = true;
  transport::Ts now_;
  std::uint64_t events_ = 0;
  std::uint64_t truncated_ = 0;
  /// Requests never answered (abandoned), per query id since the last
  /// report, and in all: counted apart from calls.
  std::unordered_map<std::uint64_t, std::uint64_t> abandoned_;
  std::uint64_t abandonedTotal_ = 0;
  std::uint64_t eventsAtLastReport_ = 0;
  std::string queriesTputName_;
  std::string overflowTotalName_;
  std::string tagsAvgTputName_;
  // Scratch buffers reused for every event.
  std::vector<familyStats*> list_;
  std::vector<std::pair<std::uint64_t, familyStats*>> reportOrder_;
  std::string key_, key2_, errCode_;
  // The report's storage: last second's samples come back to the recycler
  // once consumed, and names are built in these strings.
  std::shared_ptr<transport::SampleRecycler> recycler_ = transport::SampleRecycler::New();
  std::string prefix_, name_;
};

/// The metrics task: accounts every event of `events` and puts one sample a
/// second on `stats`. Ends when `events` is closed (outside dry-run mode) or
/// when `secondTicks` is closed.
void SampleMetrics(query::EventSpanQueue& events, Channel<transport::Sample>& stats, Channel<bf::Time>& secondTicks,
                   Channel<bf::Time>& minuteTicks, MetricsOptions options, MetricsHooks hooks);

}  // namespace bf::analytics
