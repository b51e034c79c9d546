#pragma once

// The records the kernel side of the TLS probes hands to the agent through the ring buffer.
//
// Included by the eBPF program (C, with vmlinux.h types) and by the agent (C++).

#ifdef __cplusplus
#include <cstdint>
#define BF_U32 std::uint32_t
#define BF_U64 std::uint64_t
#else
#define BF_U32 __u32
#define BF_U64 __u64
#endif

/// The most plaintext bytes one record carries; the rest of a longer call is
/// reported by its length only.
#define BF_PROBE_COPY_MAX 16384

/// What a record reports.
enum bf_probe_kind {
  BF_PROBE_READ = 1,   ///< SSL_read/SSL_read_ex returned plaintext the client sent
  BF_PROBE_WRITE = 2,  ///< SSL_write/SSL_write_ex took plaintext for the client
  BF_PROBE_EXIT = 3,   ///< a watched process ended
  BF_PROBE_FORK = 4,   ///< a watched process forked this one (a new backend has its socket now)
};

/// One record; `copied` bytes of data follow it.
struct bf_probe_record {
  BF_U64 ts_ns;             ///< CLOCK_MONOTONIC time of the call's return (or of the exit)
  BF_U64 lost_records;      ///< records of this process lost in the ring since the last one delivered
  BF_U64 lost_read_bytes;   ///< client bytes in those lost records
  BF_U64 lost_write_bytes;  ///< server bytes in those lost records
  BF_U32 tgid;              ///< the server process
  BF_U32 kind;              ///< bf_probe_kind
  BF_U32 len;               ///< bytes the call moved
  BF_U32 copied;            ///< bytes that follow (at most the copy limit)
};

#undef BF_U32
#undef BF_U64
