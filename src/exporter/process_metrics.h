#pragma once

// The process's own figures for the standard process_* metrics of the
// metrics endpoint: CPU time, memory, file descriptors, start time.

#include <cstdint>
#include <optional>

namespace bf::exporter {

struct ProcessStats {
  double cpuSeconds = 0;             ///< user and system CPU time
  std::uint64_t residentBytes = 0;   ///< resident set size
  std::uint64_t virtualBytes = 0;    ///< virtual memory size
  std::uint64_t openFds = 0;         ///< open file descriptors
  std::uint64_t maxFds = 0;          ///< the soft limit of open file descriptors
  double startTimeSeconds = 0;       ///< start time, seconds since 1970
};

/// Reads this process's figures from /proc; none when /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

}  // namespace bf::exporter
