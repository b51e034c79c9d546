#include "transport/sample.h"

#include <iterator>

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
    Points = o.Points;
  }
  return *this;
}

Sample::Sample(Sample&& o) noexcept
    : Host(o.Host),
      Timestamp(o.Timestamp),
      Points(std::move(o.Points)),
      spare_(std::move(o.spare_)),
      recycler_(std::move(o.recycler_)) {
  o.Points.clear();
  o.spare_.clear();
}

Sample& Sample::operator=(Sample&& o) noexcept {
  if (this != &o) {
    recycle();
    Host = o.Host;
    Timestamp = o.Timestamp;
    Points = std::move(o.Points);
    spare_ = std::move(o.spare_);
    recycler_ = std::move(o.recycler_);
    o.Points.clear();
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
  try {
    spare_.reserve(spare_.size() + Points.size());
  } catch (...) {
    return;  // out of memory: the points are freed instead
  }
  // The last point's node goes in first, so that next second's points, taken
  // from the back and added in name order again, each get the node of the
  // same name and with it a string of the right capacity.
  while (!Points.empty()) spare_.push_back(Points.extract(std::prev(Points.end())));
  recycler->giveBack(std::move(spare_));
  spare_.clear();
}

void Sample::Add(std::string_view name, double value, MetricType type) {
  // Points added in ascending order of their names go to the end at once; a
  // report of many statements adds them so.
  auto hint = Points.end();
  if (!Points.empty() && !(Points.rbegin()->first < name)) {
    hint = Points.lower_bound(name);
    if (hint != Points.end() && hint->first == name) {
      hint->second.Value = value;
      hint->second.Type = type;
      return;
    }
  }
  if (spare_.empty()) {
    Points.emplace_hint(hint, std::string(name), Specimen{std::string(name), value, type});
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
  Points.insert(hint, std::move(node));
}

const Specimen* Sample::Find(std::string_view name) const {
  auto it = Points.find(name);
  return it == Points.end() ? nullptr : &it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, sp] : Points) out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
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
      s.spare_ = std::move(stores_.back());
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

void SampleRecycler::giveBack(std::vector<Sample::Node>&& nodes) noexcept {
  std::vector<Sample::Node> surplus;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    if (stores_.size() < keep_) {
      stores_.push_back(std::move(nodes));
      return;
    }
    surplus = std::move(nodes);
  }
}

}  // namespace bf::transport
