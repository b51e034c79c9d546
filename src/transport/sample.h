#pragma once

// Metric samples, their points and observations, and the recycler that hands
// a consumed sample's storage back to its producer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/timestamp.h"

namespace bf::transport {

/// How the aggregator reads a value; the enumerators are the wire letters.
enum class MetricType : std::uint8_t {
  Count = 'c',   ///< an amount for the period just ended (counts, summed times, percentiles)
  Total = 'd',   ///< a running total since the agent started
  Gauge = 'g',   ///< a level measured now
  Timing = 't',  ///< a duration in nanoseconds (text form prints microseconds)
};

/// One named point of a metric sample.
struct Specimen {
  std::string Name;
  double Value = 0;
  MetricType Type = MetricType::Count;
};

/// The unit the encoders take: one point with the host and time of its sample.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  MetricType Type = MetricType::Count;
  Ts Timestamp;
  double Rate = 0;

  /// JSON object with the keys "host", "name", "value" and "ts" (type and rate are left out).
  std::string toJson() const;
};

class SampleRecycler;

/// The points one producer measured in one second, in ascending order of
/// their names. Adding a point under an existing name replaces it.
///
/// A sample taken from a SampleRecycler gives its points' storage back to the
/// recycler when it is destroyed (wherever that happens), so that a producer
/// reporting the same names every second reuses last second's map nodes and
/// name strings instead of allocating them again.
class Sample {
public:
  using PointMap = std::map<std::string, Specimen, std::less<>>;

  Sample() = default;
  Sample(std::uint64_t host, Ts timestamp) : Host(host), Timestamp(timestamp) {}
  /// A copy holds the points only; it is not recycled.
  Sample(const Sample& o) : Host(o.Host), Timestamp(o.Timestamp), points_(o.points_) {}
  Sample& operator=(const Sample& o);
  Sample(Sample&& o) noexcept;
  Sample& operator=(Sample&& o) noexcept;
  ~Sample();

  void Add(std::string_view name, double value, MetricType type);
  std::size_t GetNumMetrics() const { return points_.size(); }
  bool Has(std::string_view name) const { return points_.find(name) != points_.end(); }
  /// Looks a point up; nullptr when there is none.
  const Specimen* Find(std::string_view name) const;
  /// The points by name, in name order.
  const PointMap& Points() const { return points_; }
  /// One observation per point, carrying this sample's host and time stamp.
  std::vector<Observation> GetObservations() const;

  std::uint64_t Host = 0;
  Ts Timestamp;

private:
  friend class SampleRecycler;
  using Node = PointMap::node_type;
  /// What a recycler keeps of a consumed sample.
  struct Storage {
    std::vector<Node> nodes;
    std::vector<PointMap::iterator> order;
  };

  // Gives the points and the spare nodes back to the recycler, if any.
  void recycle() noexcept;

  PointMap points_;
  /// The points in the order they were first added. A recycled sample hands
  /// its nodes out in that order again: a producer adding the same names in
  /// the same order every second gets each name's own node back, with a
  /// string of the right capacity, even where that order is not name order.
  std::vector<PointMap::iterator> order_;
  /// Nodes of an earlier sample, ready to hold new points; the next one to
  /// use is at the back.
  std::vector<Node> spare_;
  std::shared_ptr<SampleRecycler> recycler_;
};

/// A producer's store of the storage of its consumed samples: at most `keep`
/// of them are held, further ones are freed, and each holds at most twice the
/// nodes its last sample used plus kSpareSlack. Thread-safe: samples are taken
/// on the producer's thread and come back on the consumer's.
class SampleRecycler : public std::enable_shared_from_this<SampleRecycler> {
public:
  /// A producer's sample is mostly consumed within the second it was made:
  /// one storage is in use, another on its way back.
  static constexpr std::size_t kDefaultKeep = 2;
  static constexpr std::size_t kSpareSlack = 64;

  static std::shared_ptr<SampleRecycler> New(std::size_t keep = kDefaultKeep);

  /// An empty sample that reuses the storage of a consumed one when there is
  /// one, and gives its own back when destroyed.
  Sample take(std::uint64_t host, Ts timestamp);

  /// Storages held now, and the nodes they hold.
  std::size_t held() const;
  std::size_t heldNodes() const;

private:
  friend class Sample;
  explicit SampleRecycler(std::size_t keep);
  void giveBack(Sample::Storage&& storage) noexcept;

  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<Sample::Storage> stores_;  // guarded by mu_
};

}  // namespace bf::transport
