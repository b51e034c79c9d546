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

/// The most pieces one record carries after its copied prefix, and the bytes
/// each piece holds.
#define BF_PROBE_PIECES_MAX 192
#define BF_PROBE_PIECE_BYTES 56

/// Record flag: the messages of the part not copied were all framed (each
/// message header there is in a piece).
#define BF_PROBE_FRAMED 1

/// What a record reports.
enum bf_probe_kind {
  BF_PROBE_READ = 1,   ///< SSL_read/SSL_read_ex returned plaintext the client sent
  BF_PROBE_WRITE = 2,  ///< SSL_write/SSL_write_ex took plaintext for the client
  BF_PROBE_EXIT = 3,   ///< a watched process ended
  BF_PROBE_FORK = 4,   ///< a watched process forked this one (a new backend has its socket now)
  BF_PROBE_SECRET = 5, ///< a session secret waits in slot `len` of the secret slots
};

/// How a watched process is read (the value of its entry in the watched set,
/// inherited on fork).
enum bf_probe_watch {
  BF_WATCH_CALLS = 1,    ///< its SSL calls' plaintext
  BF_WATCH_SECRETS = 2,  ///< only its session secrets: the wire's records are decrypted
};

/// The session secrets waiting for the agent. The kernel claims a free slot
/// (state 0 -> 1), fills it and marks it full (2); the agent copies a full
/// one, wipes it and frees it (0).
#define BF_PROBE_SECRET_SLOTS 256
#define BF_PROBE_SECRET_MAX 64
#define BF_PROBE_LABEL_MAX 32

struct bf_probe_secret {
  BF_U32 state;
  BF_U32 tgid;
  BF_U32 secret_len;
  BF_U32 pad;
  BF_U64 ts_ns;
  char label[BF_PROBE_LABEL_MAX];  ///< NUL-terminated, as the library names it in a key log
  unsigned char client_random[32];
  unsigned char secret[BF_PROBE_SECRET_MAX];
};

/// Bytes of a call beyond its copied prefix: message headers (and the whole
/// of small messages other than data rows), so that the framing survives the
/// bytes left out.
struct bf_probe_piece {
  BF_U32 offset;  ///< where the bytes start in the call
  BF_U32 len;     ///< bytes held (at most BF_PROBE_PIECE_BYTES)
  unsigned char bytes[BF_PROBE_PIECE_BYTES];
};

/// One record; `copied` bytes of data follow it, then `pieces` pieces in
/// increasing offset order.
struct bf_probe_record {
  BF_U64 ts_ns;             ///< CLOCK_MONOTONIC time of the call's return (or of the exit)
  BF_U64 lost_records;      ///< records of this process lost in the ring since the last one delivered
  BF_U64 lost_read_bytes;   ///< client bytes in those lost records
  BF_U64 lost_write_bytes;  ///< server bytes in those lost records
  BF_U32 tgid;              ///< the server process
  BF_U32 kind;              ///< bf_probe_kind
  BF_U32 len;               ///< bytes the call moved
  BF_U32 copied;            ///< bytes that follow (at most the copy limit)
  BF_U32 pieces;            ///< pieces after the copied bytes
  BF_U32 flags;             ///< BF_PROBE_FRAMED
};

#undef BF_U32
#undef BF_U64
