#pragma once

// The sample filter chain: filter results, the filter interface and the debug-queries option.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "query/query_event.h"

namespace bf::analytics {

/// Sample decision of the filter chain: a set of bits that each filter adds
/// to or removes from. A chain starts with no bits set ("PASSTHROUGH").
struct FilterResult {
  static constexpr std::uint8_t kDrop = 0x01;
  static constexpr std::uint8_t kSample = 0x02;
  static constexpr std::uint8_t kImportant = 0x04;
  /// Only meaningful together with kImportant.
  static constexpr std::uint8_t kAudit = 0x08;
  static constexpr std::uint8_t kRateLimited = 0x10;
  /// Only meaningful while kImportant is clear.
  static constexpr std::uint8_t kUnimportant = 0x20;

  std::uint8_t bits = 0;

  constexpr FilterResult() = default;
  constexpr explicit FilterResult(std::uint8_t b) : bits(b) {}

  constexpr bool Drop() const { return bits & kDrop; }
  constexpr bool Sample() const { return bits & kSample; }
  constexpr bool Important() const { return bits & kImportant; }
  constexpr bool Audit() const { return (bits & (kImportant | kAudit)) == (kImportant | kAudit); }
  constexpr bool RateLimited() const { return bits & kRateLimited; }
  constexpr bool Unimportant() const { return (bits & kUnimportant) && !(bits & kImportant); }

  constexpr FilterResult with(std::uint8_t b) const { return FilterResult(bits | b); }
  constexpr FilterResult without(std::uint8_t b) const { return FilterResult(bits & ~b); }
  constexpr bool operator==(const FilterResult&) const = default;

  /// "[PASSTHROUGH]" or the names of the bits that apply, e.g. "[SAMPLE|IMPORTANT|AUDIT]".
  std::string String() const;
  std::string toString() const { return String(); }
};

/// The filters' view of a query event. `Text` is the sample text (the
/// statement text, or what ApplyCommentsToSample left of it).
using Event = query::QueryEvent;

/// One step of the sample filter chain.
class Filter {
public:
  virtual ~Filter() = default;

  /// @param now wall-clock time at which the consumer took the event.
  /// @param event the event under decision.
  /// @param r the bits accumulated by the filters before this one.
  /// @return the new bits.
  virtual FilterResult Check(Time now, Event& event, FilterResult r) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

/// The filter that changes nothing; constructors of switched-off filters
/// return it and NewFilterChain leaves it out.
class DummyFilter final : public Filter {
public:
  FilterResult Check(Time, Event&, FilterResult r) override { return r; }
  static FilterPtr instance();
};

/// An ordered list of filters. A chain and its filters belong to the one task
/// that calls Check; they hold no locks.
class FilterChain {
public:
  FilterChain() = default;
  explicit FilterChain(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {}

  /// Runs the filters in order, each getting the result of the one before;
  /// stops as soon as DROP is set.
  FilterResult Check(Time now, Event& event) const;

  std::size_t size() const { return filters_.size(); }
  const std::vector<FilterPtr>& filters() const { return filters_; }

private:
  std::vector<FilterPtr> filters_;
};

/// Keeps the given filters in order, leaving out DummyFilter and empty entries.
FilterChain NewFilterChain(const std::vector<FilterPtr>& filters);

/// Parses the debug-queries option: pieces separated by single spaces, each a
/// non-zero decimal number or a non-zero hexadecimal number of exactly 16
/// digits. Pieces that do not parse are skipped with the warning
/// "debugQueries(%s) parsing error for [%s]: %v".
std::set<std::uint64_t> ParseDebugQueries(std::string_view value);

}  // namespace bf::analytics
