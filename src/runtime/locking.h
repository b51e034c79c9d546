#pragma once

// Start-up guards: one instance per lock directory, agent name and host id,
// and the rights needed for live packet capture.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace bf::runtime {

/// Required-rights mask bits of CurrentProcessHasPrivileges.
inline constexpr unsigned kPrivAdmin = 2;  ///< administrator rights (bits 1 and 2)
inline constexpr unsigned kPrivDebug = 4;  ///< the debug privilege

/// Takes the process lock: creates `dir` (mode 0755, parents too), opens or
/// creates `dir`/`name` (mode 0400) and locks it exclusively without waiting.
/// The handle stays open for the life of the process.
///
/// A directory that cannot be created is fatal ("error creating locking
/// directory (%s): %s", exit code 1).
/// @return "Cannot lock file" when another process holds the lock, or the
///         error of opening the file.
Status LockProcess(const std::string& dir, const std::string& name);

/// The rights check. Administrator rights on this system mean what live
/// capture needs: running as root or holding CAP_NET_RAW in the effective set.
/// The debug privilege is CAP_SYS_PTRACE. A mask of 0 is always true; the
/// rights are determined once, on the first call.
bool CurrentProcessHasPrivileges(unsigned mask);

/// The agent's start-up lock: unless the process runs under the agent
/// supervisor (environment variable "__BF_SUPERVISOR" set and not empty),
/// takes the process lock in `lockDir` named "<agentName>_<hostId>". When
/// another instance holds it, prints "another instance appears to be running"
/// to standard error and ends the process with code 5; any other lock error
/// is fatal (code 1).
void LockAgentOrExit(const std::string& lockDir, const std::string& agentName, std::uint64_t hostId);

}  // namespace bf::runtime
