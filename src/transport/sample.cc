#include "transport/sample.h"

#include <nlohmann/json.hpp>

namespace bf::transport {

std::string Observation::toJson() const {
  nlohmann::json j;
  j["host"] = Host;
  j["name"] = Name;
  j["value"] = Value;
  j["ts"] = Timestamp.seconds();
  return j.dump();
}

// ---------------------------------------------------------------------------
// Sample

Sample& Sample::operator=(const Sample& o) {
  if (this != &o) {
    Host = o.Host;
    Timestamp = o.Timestamp;
    points_ = o.points_;
    order_.clear();
    for (auto it = points_.begin(); it != points_.end(); ++it) order_.push_back(it);
  }
  return *this;
}

Sample::Sample(Sample&& o) noexcept
    : Host(o.Host),
      Timestamp(o.Timestamp),
      points_(std::move(o.points_)),
      order_(std::move(o.order_)),
      spare_(std::move(o.spare_)),
      recycler_(std::move(o.recycler_)) {
  o.points_.clear();
  o.order_.clear();
  o.spare_.clear();
}

Sample& Sample::operator=(Sample&& o) noexcept {
  if (this != &o) {
    recycle();
    Host = o.Host;
    Timestamp = o.Timestamp;
    points_ = std::move(o.points_);
    order_ = std::move(o.order_);
    spare_ = std::move(o.spare_);
    recycler_ = std::move(o.recycler_);
    o.points_.clear();
    o.order_.clear();
    o.spare_.clear();
  }
  return *this;
}

Sample::~Sample() {
  recycle();
}

void Sample::recycle() noexcept {
  if (!recycler_) return;
  const std::shared_ptr<SampleRecycler> recycler = std::move(recycler_);
  recycler_.reset();
  // Spare nodes this sample did not use (at the front) beyond as many again
  // as it used are freed: a report that shrank for good gives its peak's
  // storage back, one that varies from second to second keeps what it needs.
  const std::size_t keepUnused = points_.size() + SampleRecycler::kSpareSlack;
  if (spare_.size() > keepUnused) {
    spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(spare_.size() - keepUnused));
  }
  try {
    spare_.reserve(spare_.size() + points_.size());
  } catch (...) {
    return;  // out of memory: the points are freed instead
  }
  // The last point added goes in first, so that the first one added next
  // second is handed the node of the first one added this second.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) spare_.push_back(points_.extract(*it));
  order_.clear();
  recycler->giveBack(Storage{std::move(spare_), std::move(order_)});
  spare_.clear();
  order_.clear();
}

void Sample::Add(std::string_view name, double value, MetricType type) {
  // Points added in ascending order of their names go to the end at once; a
  // report of many statements adds them so.
  auto hint = points_.end();
  if (!points_.empty() && !(points_.rbegin()->first < name)) {
    hint = points_.lower_bound(name);
    if (hint != points_.end() && hint->first == name) {
      hint->second.Value = value;
      hint->second.Type = type;
      return;
    }
  }
  if (spare_.empty()) {
    order_.push_back(points_.emplace_hint(hint, std::string(name), Specimen{std::string(name), value, type}));
    return;
  }
  // A spare node keeps the capacity of the names it held: assigning a name of
  // no greater length allocates nothing.
  Node node = std::move(spare_.back());
  spare_.pop_back();
  node.key().assign(name);
  Specimen& sp = node.mapped();
  sp.Name.assign(name);
  sp.Value = value;
  sp.Type = type;
  order_.push_back(points_.insert(hint, std::move(node)));
}

const Specimen* Sample::Find(std::string_view name) const {
  auto it = points_.find(name);
  return it == points_.end() ? nullptr : &it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(points_.size());
  for (const auto& [name, sp] : points_) out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  return out;
}

// ---------------------------------------------------------------------------
// SampleRecycler

SampleRecycler::SampleRecycler(std::size_t keep) : keep_(keep) {
  stores_.reserve(keep_);
}

std::shared_ptr<SampleRecycler> SampleRecycler::New(std::size_t keep) {
  return std::shared_ptr<SampleRecycler>(new SampleRecycler(keep));
}

Sample SampleRecycler::take(std::uint64_t host, Ts timestamp) {
  Sample s(host, timestamp);
  {
    std::lock_guard lock(mu_);
    if (!stores_.empty()) {
      s.spare_ = std::move(stores_.back().nodes);
      s.order_ = std::move(stores_.back().order);
      stores_.pop_back();
    }
  }
  s.recycler_ = shared_from_this();
  return s;
}

std::size_t SampleRecycler::held() const {
  std::lock_guard lock(mu_);
  return stores_.size();
}

std::size_t SampleRecycler::heldNodes() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& st : stores_) n += st.nodes.size();
  return n;
}

void SampleRecycler::giveBack(Sample::Storage&& storage) noexcept {
  Sample::Storage surplus;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    if (stores_.size() < keep_) {
      stores_.push_back(std::move(storage));
      return;
    }
    surplus = std::move(storage);
  }
}

}  // namespace bf::transport
