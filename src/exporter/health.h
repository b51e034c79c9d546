#pragma once

// The agent's own health for the metrics endpoint: each capture device's
// statistics, read from its sniffer at scrape time and kept once the sniffer
// has gone, the consumers' event drops, the connections dropped for the
// buffered-payload bound and the digest level.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/stat.h"
#include "common/result.h"
#include "exporter/exposition.h"

namespace bf::exporter {

/// How to read one capture source.
struct HealthSource {
  std::string device;
  /// The sniffer's statistics; an error keeps the last ones read.
  std::function<Result<capture::Stat>()> stats;
  /// Connections the sniffer gave up as encrypted since start.
  std::function<std::uint64_t()> encrypted;
};

using QueueDropsFn = std::function<std::vector<std::pair<std::string, std::uint64_t>>()>;

class HealthRegistry {
  struct State;

public:
  /// Ends the reading of a source when destroyed (before its sniffer goes);
  /// the last values read stay in the scrapes. May outlive the registry.
  class Registration {
  public:
    Registration(std::shared_ptr<State> s, std::size_t index) : s_(std::move(s)), index_(index) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    std::shared_ptr<State> s_;
    std::size_t index_;
  };

  HealthRegistry();

  [[nodiscard]] std::unique_ptr<Registration> add(HealthSource source);
  /// The drop counters of the event consumers, read at scrape time.
  void setQueueDrops(QueueDropsFn drops);
  /// The current digest level, read at scrape time.
  void setDigestLevel(std::function<int()> level);
  /// Connections dropped to keep buffered payload within the process-wide
  /// bound, read at scrape time.
  void setStreamMemoryDrops(std::function<std::uint64_t()> drops);
  /// With the TLS probes on: the connections they read and the records the
  /// kernel's ring lost, read at scrape time.
  void setTlsProbe(std::function<std::pair<std::uint64_t, std::uint64_t>()> connectionsAndLost);

  /// Reads every live source. The registry's lock is held while the
  /// sniffers are asked, so that none goes away meanwhile.
  AgentHealth collect();

private:
  struct Entry {
    HealthSource source;
    bool live = true;
    DeviceHealth last;
  };
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;
    QueueDropsFn drops;
    std::function<int()> level;
    std::function<std::uint64_t()> streamMemoryDrops;
    std::function<std::pair<std::uint64_t, std::uint64_t>()> tlsProbe;
  };
  std::shared_ptr<State> s_;
};

}  // namespace bf::exporter
