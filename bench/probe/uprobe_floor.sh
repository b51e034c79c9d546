#!/usr/bin/env bash
# The floor of per-call TLS probes on this machine (as root, by hand):
#  1. what one uprobe and one uretprobe cost a call, with nothing run on the
#     hit (tracefs probe events with tracing off), on a function opening with
#     a push (the kernel emulates it: one trap) and with `sub $0x18,%rsp`
#     (not emulated: a trap and a single step);
#  2. how many calls of libssl's internal read and write functions pgbench
#     makes per transaction over TLS, in the server and in the client (the
#     client maps the same libssl, so it takes the same traps), and how many
#     reads come back empty (WANT_READ);
#  3. the TPS ratio that floor allows: latency / (latency + calls * cost).
#   bash bench/probe/uprobe_floor.sh [CALLS=200000]
#
# Measured on the 7.3 Firecracker VM (15 cores, load 4-18), January 2027,
# two runs:
#   push entry: 0.5-0.7 us; push entry + return: 0.9-1.5 us; sub entry (+
#   return): 8.3-9.2 (9.1-13.7) us per call. The eBPF programs of the
#   per-call probes add 0.15-0.7 us per call of the server.
#   pgbench -S -M prepared, 4 clients: server 2.0 reads (1.0 of them empty)
#   and 1.0 write per transaction, client 1.2-1.7 reads and 1.0 write: 5.2-5.7
#   trapped calls; latency 25-26 us, so at best 0.76-0.83 before the programs
#   run (target 0.90); the server's calls alone would allow 0.85-0.90.
#   TPC-B -M prepared (7 statements): server 9.8-10.8 reads (about half
#   empty) and 4.9-5.5 writes, client 8.7-10.1 reads and 5.0-5.5 writes:
#   28-32 calls; latency 400-490 us: at best 0.91-0.94 (target 0.97).
# So per-call probes cannot meet the targets here; the probes take the
# session secrets at the handshake instead (a few hits per connection) and
# the wire path decrypts.
set -euo pipefail
calls=${1:-200000}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/bf-uprobe-floor-XXXXXX)
chmod 755 "$work"
T=/sys/kernel/tracing
group=bffloor$$
events=()
cleanup() {
  for e in "${events[@]}"; do
    echo 0 > "$T/instances/$group/events/$group/$e/enable" 2>/dev/null || true
  done
  for e in "${events[@]}"; do echo "-:$group/$e" >> "$T/uprobe_events" 2>/dev/null || true; done
  rmdir "$T/instances/$group" 2>/dev/null || true
  [[ -n ${pgdata:-} ]] && pg_cluster_stop "$bin" "$pgdata" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$T/instances/$group"
echo 0 > "$T/instances/$group/tracing_on"
probe() {  # probe NAME p|r PATH:OFFSET [FETCHARGS]
  echo "$2:$group/$1 $3 ${4:-}" >> "$T/uprobe_events"
  events+=("$1")
}
enable() { echo "$2" > "$T/instances/$group/events/$group/$1/enable"; }

cat > "$work/floor.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
long target_push(long);
long target_sub(long);
__asm__(".text\n.globl target_push\ntarget_push:\n push %rbx\n lea 1(%rdi),%rax\n pop %rbx\n ret\n"
        ".globl target_sub\ntarget_sub:\n sub $0x18,%rsp\n lea 1(%rdi),%rax\n add $0x18,%rsp\n ret\n");
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec * 1e-9; }
int main(int argc, char **argv) {
  long n = atol(argv[1]), s = 0;
  int sub = argc > 2;
  double t0 = now();
  if (sub) for (long i = 0; i < n; i++) s = target_sub(s);
  else for (long i = 0; i < n; i++) s = target_push(s);
  printf("%.0f\n", (now() - t0) * 1e9 / n);
  return s == 0;
}
C
gcc -O1 -o "$work/floor" "$work/floor.c"
for kind in push sub; do
  off=$(nm "$work/floor" | awk -v s="target_$kind" '$3 == s {print "0x" $1}')
  probe "e_$kind" p "$work/floor:$off"
  probe "r_$kind" r "$work/floor:$off"
done
for kind in push sub; do
  arg=""
  [[ $kind == sub ]] && arg=x
  n=$calls
  [[ $kind == sub ]] && n=$((calls / 10))
  bare=$("$work/floor" "$n" $arg)
  enable "e_$kind" 1
  entry=$("$work/floor" "$n" $arg)
  enable "r_$kind" 1
  both=$("$work/floor" "$n" $arg)
  enable "e_$kind" 0
  enable "r_$kind" 0
  echo "function opening with $kind: ns per call: bare $bare, uprobe $entry, uprobe + uretprobe $both"
  [[ $kind == push ]] && floor_ns=$((both - bare))
done

# Calls per transaction, server and client, on a throw-away TLS server.
source "$here/tests/support/pg_cluster.sh"
bin=$(pg_bin_dir)
pgdata=$work/pg/data
port=$(free_port)
pg_cluster_init "$bin" "$pgdata" >/dev/null
openssl req -new -x509 -days 2 -nodes -subj /CN=localhost -newkey rsa:2048 \
  -keyout "$pgdata/server.key" -out "$pgdata/server.crt" 2>/dev/null
chown postgres "$pgdata/server.key" "$pgdata/server.crt"
chmod 600 "$pgdata/server.key"
printf "ssl = on\nlisten_addresses = '127.0.0.1'\nport = %s\nunix_socket_directories = '%s'\nfsync = off\nsynchronous_commit = off\n" \
  "$port" "$work/pg" >> "$pgdata/postgresql.conf"
echo "host all all 127.0.0.1/32 trust" >> "$pgdata/pg_hba.conf"
pg_cluster_start "$bin" "$pgdata" "$work/pg/log" >/dev/null
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres
pgbench -i -q -s 10 >/dev/null 2>&1
lib=$(awk '/libssl\.so/ {print $6; exit}' "/proc/$(head -1 "$pgdata/postmaster.pid")/maps")
# The internal read and write functions: the call in SSL_read_ex and SSL_write_ex.
callee() {
  local a
  a=$(nm -D "$lib" | awk -v f="$1" '$3 ~ "^" f "@" {print $1}')
  objdump -d "$lib" --start-address="0x$a" --stop-address=$((0x$a + 16)) |
    awk '$0 ~ /call/ {for (i = 1; i <= NF; i++) if ($i == "call") {print "0x" $(i + 1); exit}}'
}
probe rd p "$lib:$(callee SSL_read_ex)"
probe rdret r "$lib:$(callee SSL_read_ex)" 'ret=$retval:s32'
probe wr p "$lib:$(callee SSL_write_ex)"
for args in "-S -M prepared" "-M prepared"; do
  echo > "$T/instances/$group/trace"
  echo 1 > "$T/instances/$group/tracing_on"
  for e in rd rdret wr; do enable $e 1; done
  out=$(PGSSLMODE=require pgbench -n -c 4 -j 4 -t 2000 $args 2>&1)
  for e in rd rdret wr; do enable $e 0; done
  echo 0 > "$T/instances/$group/tracing_on"
  lat=$(PGSSLMODE=require pgbench -n -c 4 -j 4 -T 5 $args 2>&1 | sed -n 's/^latency average = \([0-9.]*\) ms/\1/p')
  grep -v '^#' "$T/instances/$group/trace" | awk -v tx=8000 -v lat="$lat" -v ns="$floor_ns" -v name="$args" '
    { comm = ($1 ~ /^postgres/) ? "server" : "client"
      if ($0 ~ / rdret:/) { if ($0 ~ /ret=-/ || $0 ~ /ret=0$/) empty[comm]++ }
      else if ($0 ~ / rd:/) rd[comm]++
      else if ($0 ~ / wr:/) wr[comm]++ }
    END {
      calls = 0
      for (c in rd) {
        printf "pgbench %s: %s per transaction: %.2f reads (%.2f empty), %.2f writes\n", name, c, rd[c] / tx, empty[c] / tx, wr[c] / tx
        calls += (rd[c] + wr[c]) / tx
      }
      us = lat * 1000
      printf "pgbench %s: latency %.0f us; %.1f trapped calls at %d ns: TPS ratio at best %.3f\n", name, us, calls, ns, us / (us + calls * ns / 1000)
    }'
done
