// The profiling option's task: a processor-time or heap profile in the pprof
// format, collected over (cpu) or after (heap) every interval and sent to the API.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "common/time.h"

namespace bf::runtime {

/// The parsed `profiling` option ("cpu/30s").
struct ProfilingRequest {
  std::string type;
  Duration interval;
};

/// Parses "type/interval". Types are "cpu" and "heap"; the lock-contention
/// and thread profiles have no honest counterpart here and are refused as
/// bad types.
Result<ProfilingRequest> ParseProfiling(const std::string& option);

/// jemalloc's "heap_v2" dump in the classic heap profile form that pprof
/// reads: "heap profile: <counts> @ heap_v2/<period>", one line of counts and
/// stack per allocation site, then the mapped libraries.
Result<std::string> LegacyHeapProfile(const std::string& v2);

/// Sends one profile under its type name.
using ProfileSender = std::function<Status(const std::string& type, const std::string& bytes)>;

/// Logs "will send %s profile every %v", then forever collects a profile and
/// sends it, logging "sent <type> profile" or the warning "error sending
/// <type> profile: <error>". Returns only with an error (bad option, profiler
/// missing from this build).
Status RunProfiler(const std::string& option, const ProfileSender& send);

}  // namespace bf::runtime
