#pragma once

// Streaming quantile summaries.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace bf::analytics::quantile {

/// One element of the summary: a value standing for `Width` observations
/// whose rank is known to within `Delta`.
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

/// A list of summary elements, sortable by value.
using Samples = std::vector<Sample>;

/// Sorts by `Value`, ascending.
void Sort(Samples& samples);
/// JSON array of {"Value","Width","Delta"} objects, each number written as a string.
std::string ToJson(const Samples& samples);

/// A targeted-quantile stream: a biased-quantile summary (Cormode, Korn,
/// Muthukrishnan, Srivastava) that is accurate near the quantiles given at
/// creation, fed through an insert buffer of 500 values. Below 500 values the
/// answers come exactly from the sorted buffer. Not safe for concurrent use.
class Stream {
public:
  static constexpr std::size_t kBufferSize = 500;
  static constexpr double kDefaultEpsilon = 0.01;

  /// A stream accurate near the target quantiles (each in (0, 1)).
  static Stream NewTargeted(std::initializer_list<double> targets);
  static Stream NewTargeted(const std::vector<double>& targets);

  /// Adds one observation.
  void Insert(double v);
  /// Estimates the q-quantile; 0 for an empty stream.
  double Query(double q);
  /// Forgets every observation (keeps the storage).
  void Reset();

  /// The allowed rank error as a fraction (default 0.01).
  void setEpsilon(double epsilon) { epsilon_ = epsilon; }
  double epsilon() const { return epsilon_; }
  /// Observations merged into the summary so far (the buffer not included).
  double merged() const { return n_; }
  /// Elements of the summary and of the buffer, for tests and memory checks.
  std::size_t summarySize() const { return l_.size(); }
  std::size_t bufferSize() const { return b_.size(); }
  /// Bytes of storage the summary and the buffer hold.
  std::size_t memoryBytes() const { return l_.capacity() * sizeof(Sample) + b_.capacity() * sizeof(double); }
  /// A copy of the summary elements, flushing the buffer first.
  Samples summary();

private:
  explicit Stream(std::vector<double> targets);

  // The largest width-plus-delta allowed at rank r.
  double invariant(double r) const;
  void flush();
  void merge(const std::vector<double>& batch);
  void compress();
  // Copies a merged or compressed summary into l_.
  void keep(const Samples& out);
  double querySummary(double q) const;

  std::vector<double> targets_;
  double epsilon_ = kDefaultEpsilon;
  double n_ = 0;
  Samples l_;
  std::vector<double> b_;  // observations not merged yet
  bool sorted_ = true;
};

}  // namespace bf::analytics::quantile
