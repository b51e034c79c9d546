#include "analytics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace bf::analytics::quantile {

void Sort(Samples& samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
}

std::string ToJson(const Samples& samples) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : samples) {
    arr.push_back({{"Value", bf::format("%v", s.Value)},
                   {"Width", bf::format("%v", s.Width)},
                   {"Delta", bf::format("%v", s.Delta)}});
  }
  return arr.dump();
}

// The buffer grows to what a stream needs (at most kBufferSize) and keeps
// that storage across Reset: a family with a few events a second costs a few
// elements, not a whole buffer.
Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

namespace {
// The next summary while merge or compress builds it; one per thread, shared
// by its streams, so that a stream keeps no second copy of its summary.
Samples& scratchSummary() {
  static thread_local Samples scratch;
  return scratch;
}
}  // namespace

Stream Stream::NewTargeted(std::initializer_list<double> targets) {
  return Stream(std::vector<double>(targets));
}

Stream Stream::NewTargeted(const std::vector<double>& targets) {
  return Stream(targets);
}

double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const double q : targets_) {
    const double f = (q * n_ <= r) ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    if (f < m) m = f;
  }
  return m;
}

void Stream::Insert(double v) {
  b_.push_back(v);
  sorted_ = false;
  if (b_.size() >= kBufferSize) {
    flush();
    compress();
  }
}

void Stream::flush() {
  if (!sorted_) {
    std::sort(b_.begin(), b_.end());
    sorted_ = true;
  }
  merge(b_);
  b_.clear();
}

void Stream::merge(const std::vector<double>& batch) {
  // One pass over the summary for the whole sorted batch: j and r carry over
  // from one element to the next. The result is built in a second list, so
  // that no insertion moves the rest of the summary.
  Samples& out = scratchSummary();
  out.clear();
  out.reserve(l_.size() + batch.size());
  std::size_t j = 0;
  double r = 0;
  // Each buffered observation is an element of width 1.
  for (const double v : batch) {
    while (j < l_.size() && l_[j].Value <= v) {
      r += l_[j].Width;
      out.push_back(l_[j]);
      ++j;
    }
    if (j < l_.size()) {
      out.push_back(Sample{v, 1, std::floor(invariant(r)) - 1});
    } else {
      out.push_back(Sample{v, 1, 0});
    }
    n_ += 1;
    // The new element lies below everything that follows in the batch, so it
    // counts towards their rank. Leaving it out understates r by up to the
    // batch size, and near the top quantiles the invariant at that rank is so
    // wide that the inserted elements get merged away with their neighbours.
    r += 1;
  }
  out.insert(out.end(), l_.begin() + static_cast<std::ptrdiff_t>(j), l_.end());
  keep(out);
}

void Stream::keep(const Samples& out) {
  // Each stream keeps its own storage. A summary grows slowly (with the log
  // of its observations) and a merge adds a whole buffer to it, so storage
  // sized to the exact result would be outgrown by most later seconds: it
  // grows by half again, with room for a buffer.
  if (out.size() > l_.capacity()) l_.reserve(out.size() + out.size() / 2 + kBufferSize);
  l_.assign(out.begin(), out.end());
}

void Stream::compress() {
  if (l_.size() < 2) return;
  // From the top down, each element is folded into the one above it while
  // the invariant allows; the survivors are collected top first and put
  // back in ascending order at the end, so that no removal moves the rest.
  Samples& out = scratchSummary();
  out.clear();
  Sample x = l_.back();
  double r = n_ - 1 - x.Width;
  for (std::size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
    } else {
      out.push_back(x);
      x = c;
    }
    r -= c.Width;
  }
  out.push_back(x);
  std::reverse(out.begin(), out.end());
  keep(out);
}

double Stream::Query(double q) {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    auto i = static_cast<std::size_t>(static_cast<double>(b_.size()) * q);
    if (i > 0) --i;
    if (i >= b_.size()) i = b_.size() - 1;
    if (!sorted_) {
      std::sort(b_.begin(), b_.end());
      sorted_ = true;
    }
    return b_[i];
  }
  if (!b_.empty()) {
    // Elements merged from the buffer carry the invariant's full allowance as
    // their rank uncertainty; far below the target quantile that allowance
    // exceeds the whole stream, and the walk would stop at the first of them.
    // Compressing folds them into their neighbours first, as after a full buffer.
    flush();
    compress();
  }
  return querySummary(q);
}

double Stream::querySummary(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;
  for (std::size_t k = 1; k < l_.size(); ++k) {
    const Sample& c = l_[k];
    if (r + c.Width + c.Delta > t) return p->Value;
    r += p->Width;
    p = &c;
  }
  return p->Value;
}

void Stream::Reset() {
  l_.clear();
  b_.clear();
  n_ = 0;
  sorted_ = true;
}

Samples Stream::summary() {
  if (!b_.empty()) flush();
  return l_;
}

}  // namespace bf::analytics::quantile
