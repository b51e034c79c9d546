#!/usr/bin/env bash
# What the TLS probes cost, side by side in one run (as root, by hand):
# pgbench -S -M prepared and TPC-B over TLS without bf-query-events, with it
# reading the wire alone (no --tls-probe: TLS connections stay encrypted),
# with --tls-probe (secrets mode: the session secrets, and the wire's records
# decrypted) and with --tls-probe-mode calls; the tool's CPU per transaction
# on each path against the wire path on the same load in plaintext; and what
# the probes cost another program on the same libssl (openssl s_time, new
# TLS connections per second to an openssl s_server). Prints one line per run.
#   [ROUNDS=n] [BASE=OTHER_BUILD_DIR] bash bench/probe/tls_probe_bench.sh [BUILD_DIR] [SECONDS]
# With BASE, the probe runs are also made with that build's tool, interleaved,
# to compare two versions of the probes on the same load.
# See uprobe_floor.sh for why the calls mode cannot meet the TPS targets.
#
# Measured on the 7.3 Firecracker VM (15 cores shared with other work, load
# 4-18), January 2027: two runs of ROUNDS=6 and 5 s runs, 4 clients. The
# machine's speed drifted widely within and between runs, so only the
# per-round ratios mean much.
#   TPS with the probes over TPS with the tool reading the wire alone,
#   median of the 12 rounds (of each run):
#     -S -M prepared: secrets 0.97 (1.013, 0.943), calls 0.85 (0.898, 0.790)
#     TPC-B:          secrets 0.98 (0.983, 0.966), calls 0.91 (0.921, 0.902)
#   The wire capture alone costs about 2-7 % against no tool at all (the
#   "no tool" over "wire only" ratios: 1.016-1.046 on -S, 1.066-1.076 on
#   TPC-B), in every mode alike.
#   Tool CPU per transaction, median: -S secrets 1.9-2.4 us against 1.7-1.9
#   us for plaintext on the wire (1.13-1.25x); TPC-B (7 statements)
#   16.4-16.8 us against 12.6-12.8 us (1.31x); the difference is the
#   decryption of the records.
#   Another program on the same libssl (openssl s_time -new): new TLS
#   connections per second unchanged by either mode within the noise (the
#   RSA handshake dominates). In secrets mode another program pays a few
#   probe hits of about 1 us per handshake (the program stops at the process
#   check) and nothing on its data calls; the calls mode traps each of them.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/dev}
secs=${2:-15}
tool=$build/tools/bf-query-events/bf-query-events
source "$here/tests/support/pg_cluster.sh"
bin=$(pg_bin_dir)
work=$(mktemp -d /tmp/bf-probe-bench-XXXXXX)
chmod 755 "$work"
port=$(free_port)
cleanup() { pg_cluster_stop "$bin" "$work/pg/data" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

pg_cluster_init "$bin" "$work/pg/data" >/dev/null
openssl req -new -x509 -days 2 -nodes -subj /CN=localhost -newkey rsa:2048 \
  -keyout "$work/pg/data/server.key" -out "$work/pg/data/server.crt" 2>/dev/null
chown postgres "$work/pg/data/server.key" "$work/pg/data/server.crt"
chmod 600 "$work/pg/data/server.key"
cat >> "$work/pg/data/postgresql.conf" <<CONF
ssl = on
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work/pg'
max_connections = 50
fsync = off
synchronous_commit = off
CONF
echo "host all all 127.0.0.1/32 trust" >> "$work/pg/data/pg_hba.conf"
pg_cluster_start "$bin" "$work/pg/data" "$work/pg/log" >/dev/null
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres
pgbench -i -q -s 10 >/dev/null 2>&1

# Starts the tool for WITH (none|wire|probe|probe-calls|probe-base) on
# BINDING; its pid in $pid.
start_tool() {
  local with=$1 binding=$2
  local tool=$tool
  pid=""
  [[ $with == none ]] && return 0
  if [[ $with == probe-base ]]; then
    tool=$BASE/tools/bf-query-events/bf-query-events
    with=probe
  fi
  local flags=()
  [[ $with == probe ]] && flags=(--tls-probe)
  [[ $with == probe-calls ]] && flags=(--tls-probe --tls-probe-mode calls)
  "$tool" --binding "$binding" --device lo "${flags[@]}" > /dev/null 2> "$work/tool.err" &
  pid=$!
  sleep 2
}

stop_tool() {
  [[ -z $pid ]] && return 0
  kill -INT "$pid"
  wait "$pid" || true
  cp "$work/tool.err" "$work/tool.last"
}

# run NAME SSLMODE TOOL(none|wire|probe|probe-calls|probe-base) PGBENCH-ARGS...
run() {
  local name=$1 mode=$2 with=$3
  shift 3
  start_tool "$with" 127.0.0.1:$port
  local t0
  [[ -n $pid ]] && t0=$(awk '{print $14+$15}' /proc/$pid/stat)
  local out tps tx
  out=$(PGSSLMODE=$mode pgbench -n -c 4 -j 4 -T "$secs" "$@" 2>&1)
  tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' <<<"$out")
  tx=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' <<<"$out")
  local cpu="-"
  if [[ -n $pid ]]; then
    local t1
    t1=$(awk '{print $14+$15}' /proc/$pid/stat)
    # clock ticks of user and system time per transaction, in microseconds
    cpu=$(awk -v a="$t0" -v b="$t1" -v n="$tx" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", (b-a)/hz*1e6/n}')
    stop_tool
  fi
  printf '%-28s tps %10s  transactions %8s  tool CPU us/transaction %s\n' "$name" "$tps" "$tx" "$cpu"
  printf '%s\t%s\t%s\t%s\n' "$round" "$name" "$tps" "$cpu" >> "$work/results"
}

# Another program on the same libssl: new TLS connections per second.
other_port=$(free_port)
openssl s_server -accept 127.0.0.1:$other_port -cert "$work/pg/data/server.crt" -key "$work/pg/data/server.key" \
  -www -quiet >/dev/null 2>&1 &
other=$!
sleep 0.5
other() {
  local name=$1 with=$2
  start_tool "$with" 127.0.0.1:$port
  local n
  n=$(openssl s_time -connect 127.0.0.1:$other_port -new -time "$((secs / 2))" 2>&1 |
    sed -n 's/^\([0-9]*\) connections in .* real seconds.*/\1/p' | head -1)
  stop_tool
  printf '%-28s new TLS connections per second %s\n' "$name" "$(awk -v n="$n" -v s="$((secs / 2))" 'BEGIN{printf "%.0f", n/s}')"
}

# Alternated, ROUNDS times, so that a busy machine weighs on both sides alike.
for round in $(seq "${ROUNDS:-1}"); do
  run "select TLS, no tool" require none -S -M prepared
  run "select TLS, wire only" require wire -S -M prepared
  run "select TLS, probes" require probe -S -M prepared
  run "select TLS, probes (calls)" require probe-calls -S -M prepared
  [[ -n ${BASE:-} ]] && run "select TLS, probes (base)" require probe-base -S -M prepared
  run "select plaintext, wire" disable wire -S -M prepared
  run "tpcb TLS, no tool" require none -M prepared
  run "tpcb TLS, wire only" require wire -M prepared
  run "tpcb TLS, probes" require probe -M prepared
  run "tpcb TLS, probes (calls)" require probe-calls -M prepared
  [[ -n ${BASE:-} ]] && run "tpcb TLS, probes (base)" require probe-base -M prepared
  run "tpcb plaintext, wire" disable wire -M prepared
  other "other program, no tool" none
  other "other program, probes" probe
  other "other program, probes (calls)" probe-calls
done
kill "$other" 2>/dev/null || true

# Medians over the rounds: TPS ratios of each round (the machine's speed
# drifts between rounds, so ratios are taken within one), and CPU per
# transaction.
awk -F'\t' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { tps[$1, $2] = $3; if ($4 != "-") cpu[$2] = cpu[$2] " " $4; rounds[$1] = 1; names[$2] = 1 }
  END {
    split("select tpcb", loads, " ")
    for (l = 1; l <= 2; l++) {
      w = loads[l] " TLS, wire only"
      for (v = 1; v <= 3; v++) {
        p = loads[l] (v == 1 ? " TLS, probes" : v == 2 ? " TLS, probes (calls)" : " TLS, no tool")
        r = ""
        for (k in rounds) if (tps[k, w] > 0 && tps[k, p] > 0) r = r " " tps[k, p] / tps[k, w]
        if (r != "") printf "median TPS ratio %-28s / wire only: %.3f (rounds:%s)\n", p, median(r), r
      }
    }
    for (n in cpu) printf "median tool CPU us/transaction %-28s %s\n", n, median(cpu[n])
  }' "$work/results" | sort
grep -h 'tls-probe' "$work/tool.last" || true
