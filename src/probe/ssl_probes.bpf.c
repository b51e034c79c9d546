// Kernel side of the TLS probes: uprobes on SSL_read/SSL_read_ex/SSL_write/SSL_write_ex that copy
// the plaintext of the watched server's processes into a ring buffer, and the tracking of those
// processes across fork and exit.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "probe/ssl_record.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

// Set by the agent before loading: the most bytes copied per call.
const volatile __u32 copy_limit = BF_PROBE_COPY_MAX;

// Records lost because the ring was full, all processes together.
__u64 lost_records_total = 0;

// The watched server's processes (the postmaster and its children), by tgid.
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

struct scratch {
  struct bf_probe_record hdr;
  __u8 data[BF_PROBE_COPY_MAX];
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
  n = bounded(n);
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

// `moved`: the byte count of a plain call's return value; for the _ex forms (ex set) the return
// value is 1 on success and the count is stored through the saved pointer.
static __always_inline int on_return(__u32 kind, long ret, int ex) {
  __u64 id = bpf_get_current_pid_tgid();
  __u32 tgid = id >> 32;
  struct call_args *saved = bpf_map_lookup_elem(&calls, &id);
  if (!saved) return 0;
  struct call_args a = *saved;
  bpf_map_delete_elem(&calls, &id);
  __u64 len = 0;
  if (ex) {
    if (ret != 1 || !a.count) return 0;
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
  emit(s, tgid, n, kind, len);
  return 0;
}

// A record without data: a process forked or ended.
static __always_inline void emit_process_event(__u32 tgid, __u32 kind) {
  __u32 zero = 0;
  struct scratch *s = bpf_map_lookup_elem(&scratch_space, &zero);
  if (!s) return;
  s->hdr.ts_ns = bpf_ktime_get_ns();
  s->hdr.tgid = tgid;
  s->hdr.kind = kind;
  s->hdr.len = 0;
  s->hdr.copied = 0;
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

// A child of a watched process (a backend forked by the postmaster) is watched too; new threads
// share their process's tgid.
SEC("tp_btf/sched_process_fork")
int BPF_PROG(server_fork, struct task_struct *parent, struct task_struct *child) {
  __u32 ptgid = parent->tgid;
  if (!bpf_map_lookup_elem(&server_tgids, &ptgid)) return 0;
  __u32 tgid = child->tgid;
  if (tgid != (__u32)child->pid) return 0;
  __u8 one = 1;
  bpf_map_update_elem(&server_tgids, &tgid, &one, BPF_ANY);
  emit_process_event(tgid, BF_PROBE_FORK);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(server_exit, struct task_struct *task) {
  __u32 tgid = task->tgid;
  if (tgid != (__u32)task->pid) return 0;
  if (!bpf_map_lookup_elem(&server_tgids, &tgid)) return 0;
  bpf_map_delete_elem(&server_tgids, &tgid);
  emit_process_event(tgid, BF_PROBE_EXIT);
  bpf_map_delete_elem(&losses, &tgid);
  return 0;
}
