// Kernel side of the TLS probes: uprobes on SSL_read/SSL_read_ex/SSL_write/SSL_write_ex that copy
// the plaintext of the watched server's processes into a ring buffer, or one on the library's
// secret-logging function that hands each session secret over, and the tracking of those
// processes across fork and exit.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "probe/ssl_record.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

// The sixth argument register, which this libbpf's macros do not name.
#if defined(__TARGET_ARCH_x86)
#define SIXTH_ARG(ctx) (((const struct pt_regs *)(ctx))->r9)
#else
#define SIXTH_ARG(ctx) (((const struct user_pt_regs *)(ctx))->regs[5])
#endif

// Set by the agent before loading: the most bytes copied per call.
const volatile __u32 copy_limit = BF_PROBE_COPY_MAX;

// Records lost because the ring was full, all processes together.
__u64 lost_records_total = 0;

// Session secrets lost because every slot was full.
__u64 lost_secrets_total = 0;
// The next slot to try, and how many of the slots are used (the agent may
// take fewer than all).
__u32 next_secret_slot = 0;
const volatile __u32 secret_slots = BF_PROBE_SECRET_SLOTS;

// The watched server's processes (the postmaster and its children), by tgid;
// the value is a bf_probe_watch.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, __u8);
} server_tgids SEC(".maps");

struct call_args {
  __u64 buf;    // the plaintext buffer
  __u64 count;  // SSL_*_ex: where the call stores its byte count
};

// Calls in progress, by thread.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct call_args);
} calls SEC(".maps");

struct loss {
  __u64 records;
  __u64 read_bytes;
  __u64 write_bytes;
};

// What each process lost since its last delivered record.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, struct loss);
} losses SEC(".maps");

// The agent sets the size before loading.
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 8 << 20);
} records SEC(".maps");

// Session secrets on their way to the agent, which maps the slots, and wipes
// each after taking it.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, BF_PROBE_SECRET_SLOTS);
  __uint(map_flags, BPF_F_MMAPABLE);
  __type(key, __u32);
  __type(value, struct bf_probe_secret);
} secrets SEC(".maps");

// Where the message framing of one direction stands between calls.
struct dir_framing {
  __u32 left;      // bytes of the current message still to come before the next header
  __u8 have;       // header bytes already seen of a header split between calls
  __u8 known;      // the framing is known (a new backend's from its first byte)
  __u8 untyped;    // the next header is a start-up packet's (a length without a type byte)
  __u8 pad;
  __u8 hdr[16];
};

struct framing {
  struct dir_framing d[2];  // client bytes, server bytes
};

// The framing of each watched process's two directions.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __type(key, __u32);
  __type(value, struct framing);
} framings SEC(".maps");

#define DATA_BYTES (BF_PROBE_COPY_MAX + BF_PROBE_PIECES_MAX * sizeof(struct bf_probe_piece))

// A walk over the messages of one call.
struct walk {
  __u64 buf;
  __u32 len;
  __u32 copied;
  __u32 pos;
  __u32 pieces;
  __u32 overflow;
  struct dir_framing f;
};

struct scratch {
  struct bf_probe_record hdr;
  __u8 data[DATA_BYTES];
  struct walk w;
};

// Where a record is assembled before it goes to the ring in one piece of its own length.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct scratch);
} scratch_space SEC(".maps");

// At most BF_PROBE_COPY_MAX, in a form the verifier follows.
static __always_inline __u32 bounded(__u32 n) {
  asm volatile("" : "+r"(n));
  if (n > BF_PROBE_COPY_MAX) n = BF_PROBE_COPY_MAX;
  return n;
}

static __always_inline int on_entry(void *buf, void *count) {
  __u64 id = bpf_get_current_pid_tgid();
  __u32 tgid = id >> 32;
  if (!bpf_map_lookup_elem(&server_tgids, &tgid)) return 0;
  struct call_args a = {.buf = (__u64)buf, .count = (__u64)count};
  bpf_map_update_elem(&calls, &id, &a, BPF_ANY);
  return 0;
}

// Sends the record in `s` with `n` data bytes; on a full ring the loss is kept for the process's
// next record.
static __always_inline void emit(struct scratch *s, __u32 tgid, __u32 n, __u32 kind, __u64 len) {
  if (kind == BF_PROBE_SECRET) {
    // Only a wake-up, wanted before the wire's first protected record: the
    // agent looks at every slot whenever it reads the ring, so a full ring
    // loses nothing here.
    s->hdr.lost_records = 0;
    s->hdr.lost_read_bytes = 0;
    s->hdr.lost_write_bytes = 0;
    bpf_ringbuf_output(&records, s, sizeof(s->hdr), BPF_RB_FORCE_WAKEUP);
    return;
  }
  struct loss *l = bpf_map_lookup_elem(&losses, &tgid);
  struct loss seen = {};
  if (l) {
    seen.records = l->records;
    seen.read_bytes = l->read_bytes;
    seen.write_bytes = l->write_bytes;
  }
  s->hdr.lost_records = seen.records;
  s->hdr.lost_read_bytes = seen.read_bytes;
  s->hdr.lost_write_bytes = seen.write_bytes;
  asm volatile("" : "+r"(n));
  if (n > DATA_BYTES) n = DATA_BYTES;
  // The agent is woken only once a good amount waits; otherwise it collects
  // the records every few milliseconds, which spares a wake-up per call.
  __u64 flags = bpf_ringbuf_query(&records, BPF_RB_AVAIL_DATA) > (256 << 10) ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP;
  if (kind == BF_PROBE_FORK) flags = BPF_RB_FORCE_WAKEUP;  // its socket is read while the connection is new
  if (bpf_ringbuf_output(&records, s, sizeof(s->hdr) + n, flags) == 0) {
    if (l && seen.records) {
      __sync_fetch_and_sub(&l->records, seen.records);
      __sync_fetch_and_sub(&l->read_bytes, seen.read_bytes);
      __sync_fetch_and_sub(&l->write_bytes, seen.write_bytes);
    }
    return;
  }
  __sync_fetch_and_add(&lost_records_total, 1);
  if (!l) {
    struct loss zero = {};
    bpf_map_update_elem(&losses, &tgid, &zero, BPF_NOEXIST);
    l = bpf_map_lookup_elem(&losses, &tgid);
    if (!l) return;
  }
  __sync_fetch_and_add(&l->records, 1);
  if (kind == BF_PROBE_READ) __sync_fetch_and_add(&l->read_bytes, len);
  if (kind == BF_PROBE_WRITE) __sync_fetch_and_add(&l->write_bytes, len);
}

// One message header of the walk: skips the body of the current message,
// then takes the next header (or as much of it as the call holds). Headers
// beyond the copied prefix are kept as pieces, with the whole of a small
// message that is not a data row. Returns 1 to stop.
static long walk_step(__u32 index, void *ctx) {
  __u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch_space, &zero);
  if (!s) return 1;
  struct walk *w = &s->w;
  __u32 len = w->len;
  __u32 pos = w->pos;
  if (pos >= len) return 1;
  __u32 rem = len - pos;
  if (w->f.left) {
    __u32 skip = w->f.left < rem ? w->f.left : rem;
    pos += skip;
    w->f.left -= skip;
    w->pos = pos;
    if (pos >= len) return 1;
    rem = len - pos;
  }
  __u32 hdrlen = w->f.untyped ? 4 : 5;
  __u32 have = w->f.have;
  if (have >= hdrlen) {
    w->f.known = 0;
    return 1;
  }
  __u32 take = hdrlen - have;
  if (take > rem) take = rem;
  have &= 7;
  take &= 7;
  const __u32 start = pos;
  if (bpf_probe_read_user(&w->f.hdr[have], take, (void *)(w->buf + start))) {
    w->f.known = 0;
    return 1;
  }
  pos += take;
  w->pos = pos;
  have += take;
  w->f.have = have;
  const int complete = have == hdrlen;
  __u8 type = 0;
  if (complete) {
    const __u8 *h = w->f.untyped ? w->f.hdr : w->f.hdr + 1;
    if (!w->f.untyped) type = w->f.hdr[0];
    const __u32 mlen = ((__u32)h[0] << 24) | ((__u32)h[1] << 16) | ((__u32)h[2] << 8) | h[3];
    if (mlen < 4 || mlen > (1u << 30) || (!w->f.untyped && (type < 0x20 || type > 0x7e))) {
      w->f.known = 0;
      return 1;
    }
    w->f.left = mlen - 4;
    w->f.have = 0;
    w->f.untyped = 0;
  }
  if (start + take > w->copied) {
    if (w->pieces >= BF_PROBE_PIECES_MAX) {
      w->overflow = 1;
    } else {
      __u32 plen = take;
      if (complete && type != 'D' && type != 'd') {
        __u32 body = w->f.left < len - pos ? w->f.left : len - pos;
        if (body > BF_PROBE_PIECE_BYTES - take) body = BF_PROBE_PIECE_BYTES - take;
        plen += body;
      }
      __u32 copied = w->copied;
      __u32 np = w->pieces;
      asm volatile("" : "+r"(copied), "+r"(np));
      if (copied > BF_PROBE_COPY_MAX || np >= BF_PROBE_PIECES_MAX) return 1;
      struct bf_probe_piece *p = (void *)(s->data + copied + np * sizeof(struct bf_probe_piece));
      asm volatile("" : "+r"(plen));
      if (plen > BF_PROBE_PIECE_BYTES) plen = BF_PROBE_PIECE_BYTES;
      if (plen == 0 || bpf_probe_read_user(p->bytes, plen, (void *)(w->buf + start))) {
        w->f.known = 0;
        return 1;
      }
      p->offset = start;
      p->len = plen;
      w->pieces = np + 1;
    }
  }
  return complete ? 0 : 1;
}

// Whether the `len` bytes at `buf` end with a ReadyForQuery message.
static __always_inline int ends_ready(__u64 buf, __u64 len) {
  __u8 z[6];
  if (len < 6 || bpf_probe_read_user(z, sizeof(z), (void *)(buf + len - 6))) return 0;
  return z[0] == 'Z' && z[1] == 0 && z[2] == 0 && z[3] == 0 && z[4] == 5 &&
         (z[5] == 'I' || z[5] == 'T' || z[5] == 'E');
}

// Walks the messages of a call of `len` bytes whose first `copied` are in the
// record, so that the record carries the headers of the rest. A process whose
// framing is not known (one already running when the probes started, or one
// whose messages could not be followed) gets it back after a server write that
// ends with ReadyForQuery: the client speaks next.
static __always_inline void walk_call(struct scratch *s, __u32 tgid, __u32 kind, __u64 buf, __u64 len,
                                      __u32 copied) {
  const int dir = kind == BF_PROBE_READ ? 0 : 1;
  struct framing *fr = bpf_map_lookup_elem(&framings, &tgid);
  if (!fr || !fr->d[dir].known) {
    if (dir == 0 || !ends_ready(buf, len)) return;
    struct framing known = {};
    known.d[0].known = 1;
    known.d[1].known = 1;
    if (fr && fr->d[0].known) known.d[0] = fr->d[0];
    bpf_map_update_elem(&framings, &tgid, &known, BPF_ANY);
    return;
  }
  struct walk *w = &s->w;
  w->buf = buf;
  w->len = (__u32)len;
  w->copied = copied;
  w->pos = 0;
  w->pieces = 0;
  w->overflow = 0;
  w->f = fr->d[dir];
  bpf_loop(8192, walk_step, NULL, 0);
  if (w->pos < w->len && w->f.left == 0 && w->f.have == 0) w->f.known = 0;  // more messages than steps
  fr->d[dir] = w->f;
  s->hdr.pieces = w->pieces;
  if (w->f.known && !w->overflow) s->hdr.flags = BF_PROBE_FRAMED;
}

// `moved`: the byte count of a plain call's return value; for the _ex forms and the internal
// functions they share with the plain ones (ex set) the return value is positive on success and
// the count is stored through the saved pointer.
static __always_inline int on_return(__u32 kind, long ret, int ex) {
  __u64 id = bpf_get_current_pid_tgid();
  __u32 tgid = id >> 32;
  struct call_args *saved = bpf_map_lookup_elem(&calls, &id);
  if (!saved) return 0;
  struct call_args a = *saved;
  bpf_map_delete_elem(&calls, &id);
  __u64 len = 0;
  if (ex) {
    if (ret <= 0 || !a.count) return 0;
    __u64 n = 0;
    if (bpf_probe_read_user(&n, sizeof(n), (void *)a.count)) return 0;
    len = n;
  } else {
    if (ret <= 0) return 0;
    len = (__u64)ret;
  }
  if (len == 0) return 0;
  if (len > 0xffffffffULL) len = 0xffffffffULL;
  __u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch_space, &zero);
  if (!s) return 0;
  __u32 n = bounded(len < copy_limit ? (__u32)len : copy_limit);
  // An unreadable buffer (paged out) leaves its bytes as a known-length gap.
  if (bpf_probe_read_user(s->data, n, (void *)a.buf)) n = 0;
  s->hdr.ts_ns = bpf_ktime_get_ns();
  s->hdr.tgid = tgid;
  s->hdr.kind = kind;
  s->hdr.len = (__u32)len;
  s->hdr.copied = n;
  s->hdr.pieces = 0;
  s->hdr.flags = 0;
  walk_call(s, tgid, kind, a.buf, len, n);
  emit(s, tgid, n + s->hdr.pieces * sizeof(struct bf_probe_piece), kind, len);
  return 0;
}

// A record without data: a process forked or ended, or a secret waits in slot `len`.
static __always_inline void emit_process_event(__u32 tgid, __u32 kind, __u32 len) {
  __u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch_space, &zero);
  if (!s) return;
  s->hdr.ts_ns = bpf_ktime_get_ns();
  s->hdr.tgid = tgid;
  s->hdr.kind = kind;
  s->hdr.len = len;
  s->hdr.copied = 0;
  s->hdr.pieces = 0;
  s->hdr.flags = 0;
  emit(s, tgid, 0, kind, 0);
}

SEC("uprobe")
int BPF_KPROBE(ssl_read_entry, void *ssl, void *buf, int num) { return on_entry(buf, 0); }

SEC("uretprobe")
int BPF_KRETPROBE(ssl_read_return, int ret) { return on_return(BF_PROBE_READ, ret, 0); }

SEC("uprobe")
int BPF_KPROBE(ssl_read_ex_entry, void *ssl, void *buf, __u64 num, __u64 *readbytes) {
  return on_entry(buf, readbytes);
}

SEC("uretprobe")
int BPF_KRETPROBE(ssl_read_ex_return, int ret) { return on_return(BF_PROBE_READ, ret, 1); }

SEC("uprobe")
int BPF_KPROBE(ssl_write_entry, void *ssl, const void *buf, int num) { return on_entry((void *)buf, 0); }

SEC("uretprobe")
int BPF_KRETPROBE(ssl_write_return, int ret) { return on_return(BF_PROBE_WRITE, ret, 0); }

SEC("uprobe")
int BPF_KPROBE(ssl_write_ex_entry, void *ssl, const void *buf, __u64 num, __u64 *written) {
  return on_entry((void *)buf, written);
}

SEC("uretprobe")
int BPF_KRETPROBE(ssl_write_ex_return, int ret) { return on_return(BF_PROBE_WRITE, ret, 1); }

// The library's secret logging, (label, ssl, client random, its length, secret, its length): the
// secret goes to a free slot and the agent is woken for it. Other lengths of the first parameter
// (the RSA form logs 8 bytes of the encrypted premaster) are not session secrets the record layer
// uses.
SEC("uprobe")
int BPF_KPROBE(secret_log_entry, const char *label, void *ssl, const __u8 *random, __u64 random_len) {
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  if (!bpf_map_lookup_elem(&server_tgids, &tgid)) return 0;
  const __u8 *secret = (const __u8 *)PT_REGS_PARM5(ctx);
  __u64 len = SIXTH_ARG(ctx);
  if (random_len != 32 || len == 0 || len > BF_PROBE_SECRET_MAX) return 0;
  const __u32 used = secret_slots ? secret_slots : BF_PROBE_SECRET_SLOTS;
  __u32 slot = __sync_fetch_and_add(&next_secret_slot, 1) % used;
  struct bf_probe_secret *s = bpf_map_lookup_elem(&secrets, &slot);
  if (!s) return 0;
  if (__sync_val_compare_and_swap(&s->state, 0, 1) != 0) {
    __sync_fetch_and_add(&lost_secrets_total, 1);
    return 0;
  }
  __u32 n = len;
  asm volatile("" : "+r"(n));
  if (n > BF_PROBE_SECRET_MAX) n = BF_PROBE_SECRET_MAX;
  int bad = bpf_probe_read_user_str(s->label, sizeof(s->label), label) <= 0;
  bad = bad || bpf_probe_read_user(s->client_random, sizeof(s->client_random), random);
  bad = bad || bpf_probe_read_user(s->secret, n, secret);
  if (bad) {
    // Nothing half-copied stays behind.
    __builtin_memset(s->secret, 0, sizeof(s->secret));
    __sync_fetch_and_add(&lost_secrets_total, 1);
    __sync_fetch_and_sub(&s->state, 1);
    return 0;
  }
  s->tgid = tgid;
  s->secret_len = n;
  s->ts_ns = bpf_ktime_get_ns();
  __sync_fetch_and_add(&s->state, 1);
  emit_process_event(tgid, BF_PROBE_SECRET, slot);
  return 0;
}

// A child of a watched process (a backend forked by the postmaster) is watched too; new threads
// share their process's tgid.
SEC("tp_btf/sched_process_fork")
int BPF_PROG(server_fork, struct task_struct *parent, struct task_struct *child) {
  __u32 ptgid = parent->tgid;
  __u8 *how = bpf_map_lookup_elem(&server_tgids, &ptgid);
  if (!how) return 0;
  __u32 tgid = child->tgid;
  if (tgid != (__u32)child->pid) return 0;
  __u8 watch = *how;
  bpf_map_update_elem(&server_tgids, &tgid, &watch, BPF_ANY);
  // Read through its secrets: the agent has nothing to do for a new process.
  if (watch == BF_WATCH_SECRETS) return 0;
  // A new backend's messages are framed from their first byte: the client's
  // start-up packet, then typed messages both ways.
  struct framing f = {};
  f.d[0].known = 1;
  f.d[0].untyped = 1;
  f.d[1].known = 1;
  bpf_map_update_elem(&framings, &tgid, &f, BPF_ANY);
  emit_process_event(tgid, BF_PROBE_FORK, 0);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(server_exit, struct task_struct *task) {
  __u32 tgid = task->tgid;
  if (tgid != (__u32)task->pid) return 0;
  __u8 *how = bpf_map_lookup_elem(&server_tgids, &tgid);
  if (!how) return 0;
  const __u8 watch = *how;
  bpf_map_delete_elem(&server_tgids, &tgid);
  if (watch != BF_WATCH_SECRETS) emit_process_event(tgid, BF_PROBE_EXIT, 0);
  bpf_map_delete_elem(&losses, &tgid);
  bpf_map_delete_elem(&framings, &tgid);
  return 0;
}
