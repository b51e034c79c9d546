#pragma once

// The sample filters of the standard chain, in chain order.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "analytics/filter.h"
#include "analytics/lastseen32.h"

namespace re2 {
class RE2;
}

namespace bf::analytics {

/// Drops everything that is not an executed statement (prepare/close events,
/// cursor continuations) and explain-sampling statements; marks events
/// without text unimportant.
class EligibleFilter final : public Filter {
public:
  FilterResult Check(Time now, Event& event, FilterResult r) override;
};

/// Samples statements that ran longer than the threshold; marks events of
/// unknown duration unimportant.
class LongRunningFilter final : public Filter {
public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  double threshold_;
};

/// Samples each query with a probability growing with the time since its last
/// decision, certain once a whole interval has passed; at most 5 samples a
/// second come from this filter.
class ProbabilityFilter final : public Filter {
public:
  /// Uniform numbers in [0, 1).
  using Uniform = std::function<double()>;

  /// DummyFilter when the interval is below 1 second or slots <= 0; fails
  /// when the sketch cannot be sized. `uniform` defaults to the process-wide
  /// random source.
  static Result<FilterPtr> New(double sampleIntervalSeconds, std::int64_t slots, Uniform uniform = {});

  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  ProbabilityFilter(double interval, lastseen32::Sketch sketch, Uniform uniform)
      : sampleInterval_(interval), sketch_(std::move(sketch)), uniform_(std::move(uniform)) {}

  double sampleInterval_;
  lastseen32::Sketch sketch_;
  std::uint32_t rateLimitTime_ = 0;
  std::uint32_t rateLimitRemaining_ = 0;
  Uniform uniform_;
};

/// Samples failed statements and statements with warnings as important.
class ErrorFilter final : public Filter {
public:
  FilterResult Check(Time now, Event& event, FilterResult r) override;
};

/// Limits important samples to an allowance per minute, and to one per query
/// and minute (audited samples have their own allowance).
class LimitFilter final : public Filter {
public:
  /// DummyFilter when the allowance is below 1.
  static Result<FilterPtr> New(std::int64_t perMinute);

  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  LimitFilter(lastseen32::Sketch sampled, std::uint32_t max)
      : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}

  lastseen32::Sketch sampled_;
  std::uint32_t last_ = 0;
  std::uint32_t remaining_;
  std::uint32_t auditedRemaining_;
  std::uint32_t max_;
};

/// Samples statements matching the audit pattern, at most once a second each.
class AuditFilter final : public Filter {
public:
  /// Fails with "Invalid audit pattern: " and the expression's error.
  static Result<FilterPtr> New(const std::string& pattern);
  ~AuditFilter() override;

  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  AuditFilter(lastseen32::Sketch sampled, std::unique_ptr<re2::RE2> pattern);

  lastseen32::Sketch sampled_;
  std::unordered_set<std::uint64_t> audited_;
  std::unique_ptr<re2::RE2> pattern_;
};

/// Audits each (statement, user) pair on its first appearance and again after
/// an hour without it.
class AuditFirst final : public Filter {
public:
  static Result<FilterPtr> New(std::int64_t slots);

  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  explicit AuditFirst(lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  lastseen32::Sketch sketch_;
};

/// Samples the listed query ids as important.
class DebugQueriesFilter final : public Filter {
public:
  /// DummyFilter when no non-zero id is given.
  static FilterPtr New(const std::set<std::uint64_t>& queryIds);

  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  explicit DebugQueriesFilter(std::set<std::uint64_t> ids) : ids_(std::move(ids)) {}
  std::set<std::uint64_t> ids_;
};

/// Drops every event that no filter before chose to sample.
class DropUnsampledFilter final : public Filter {
public:
  FilterResult Check(Time now, Event& event, FilterResult r) override;
};

/// Drops samples whose text matches the blacklist or misses the whitelist.
class PatternFilter final : public Filter {
public:
  /// Either text may be empty (no such list). Fails with "Invalid whitelist
  /// pattern: " or "Invalid blacklist pattern: " and the expression's error.
  static Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist);
  ~PatternFilter() override;

  /// False when the blacklist matches anywhere in the text; otherwise true
  /// unless a whitelist exists and matches nowhere.
  bool CanSample(std::string_view text) const;

  FilterResult Check(Time now, Event& event, FilterResult r) override;

private:
  PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist);
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};

}  // namespace bf::analytics
