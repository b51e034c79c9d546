#include "exporter/health.h"

#include <tuple>

namespace bf::exporter {

HealthRegistry::Registration::~Registration() {
  std::lock_guard lock(s_->mu);
  // Entries are not erased, so the index stays valid.
  auto& e = s_->entries[index_];
  e.live = false;
  e.last.tracked = 0;
  // Dropping the callbacks releases whatever they captured.
  e.source.stats = nullptr;
  e.source.encrypted = nullptr;
}

HealthRegistry::HealthRegistry() : s_(std::make_shared<State>()) {}

std::unique_ptr<HealthRegistry::Registration> HealthRegistry::add(HealthSource source) {
  std::lock_guard lock(s_->mu);
  Entry e;
  // Copied before `source` is moved from.
  e.last.device = source.device;
  e.source = std::move(source);
  s_->entries.push_back(std::move(e));
  return std::make_unique<Registration>(s_, s_->entries.size() - 1);
}

void HealthRegistry::setQueueDrops(QueueDropsFn drops) {
  std::lock_guard lock(s_->mu);
  s_->drops = std::move(drops);
}

void HealthRegistry::setStreamMemoryDrops(std::function<std::uint64_t()> drops) {
  std::lock_guard lock(s_->mu);
  s_->streamMemoryDrops = std::move(drops);
}

void HealthRegistry::setTlsProbe(std::function<std::pair<std::uint64_t, std::uint64_t>()> connectionsAndLost) {
  std::lock_guard lock(s_->mu);
  s_->tlsProbe = std::move(connectionsAndLost);
}

void HealthRegistry::setDigestLevel(std::function<int()> level) {
  std::lock_guard lock(s_->mu);
  s_->level = std::move(level);
}

AgentHealth HealthRegistry::collect() {
  AgentHealth h;
  std::lock_guard lock(s_->mu);
  for (auto& e : s_->entries) {
    if (e.live) {
      if (e.source.stats) {
        if (auto st = e.source.stats()) {
          e.last.received = st->Received;
          e.last.dropped = st->Dropped;
          e.last.ifDropped = st->IfDropped;
          e.last.tracked = st->ConnTracked;
          e.last.cut = st->Cut;
          for (const auto& [name, count] : st->DecodeErr) e.last.decodeErrors[name] = count;
        } else {
          // The sniffer has ended: none of its connections is tracked any more.
          e.last.tracked = 0;
        }
      }
      if (e.source.encrypted) e.last.encrypted = e.source.encrypted();
    }
    h.devices.push_back(e.last);
  }
  if (s_->drops) h.queueDrops = s_->drops();
  if (s_->streamMemoryDrops) h.streamMemoryDrops = s_->streamMemoryDrops();
  if (s_->level) h.digestLevel = s_->level();
  if (s_->tlsProbe) {
    h.tlsProbe = true;
    std::tie(h.tlsProbeConnections, h.tlsProbeLostRecords) = s_->tlsProbe();
  }
  return h;
}

}  // namespace bf::exporter
