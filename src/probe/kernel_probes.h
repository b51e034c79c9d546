#pragma once

// The kernel side of the TLS probes as the agent drives it: loading the eBPF programs, attaching
// them to a libssl, the set of watched processes and the ring buffer of their records.
//
// Kept apart from the capture headers: libpcap and the kernel's BPF header both define the
// classic BPF instruction type.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "probe/ssl_record.h"

namespace bf::probe {

class KernelProbes {
public:
  /// Called with each record's bytes (its header and copied data).
  using OnRecord = std::function<void(const void* data, std::size_t size)>;

  /// Loads the programs with a ring of `ringBytes`, at most `copyLimit`
  /// bytes copied per call and `secretSlots` slots for session secrets, and
  /// attaches the fork and exit tracking.
  static Result<std::unique_ptr<KernelProbes>> Load(std::uint32_t ringBytes, std::uint32_t copyLimit,
                                                    std::uint32_t secretSlots, OnRecord onRecord);
  ~KernelProbes();

  /// Attaches the uprobes and uretprobes to SSL_read, SSL_read_ex, SSL_write
  /// and SSL_write_ex of the library at `path`, for every process mapping it.
  Status attachLibrary(const std::string& path);
  /// Attaches the uprobe on the library's secret-logging function, at file
  /// offset `offset` of the library at `path`.
  Status attachSecretLog(const std::string& path, std::uint64_t offset);
  /// Watches process `tgid` (and, through the fork probe, its children from
  /// now on): its SSL calls, or with `secrets` only its session secrets.
  void watch(pid_t tgid, bool secrets);
  /// Hands each session secret waiting in the slots to `take`, wiping the
  /// slot and the copy after it.
  void takeSecrets(const std::function<void(const bf_probe_secret&)>& take);
  /// Session secrets lost because every slot was full.
  std::uint64_t lostSecrets() const;
  /// Reads the ring for at most `timeoutMs`; the number of records, or an error.
  Result<int> poll(int timeoutMs);
  /// Records lost because the ring was full, all processes together.
  std::uint64_t lostRecords() const;

private:
  KernelProbes() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bf::probe
