#!/usr/bin/env bash
# What the TLS probes cost, side by side in one run (as root, by hand):
# pgbench -S -M prepared and TPC-B over TLS without and with bf-query-events
# --tls-probe running, and the tool's CPU per statement on the probe path
# against the wire path (the same load in plaintext). Prints one line per run.
#   [ROUNDS=n] [BASE=OTHER_BUILD_DIR] bash bench/probe/tls_probe_bench.sh [BUILD_DIR] [SECONDS]
# With BASE, the probe runs are also made with that build's tool, interleaved,
# to compare two versions of the probes on the same load.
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

# run NAME SSLMODE TOOL(none|wire|probe|probe-base) PGBENCH-ARGS...
run() {
  local name=$1 mode=$2 with=$3
  shift 3
  local tool=$tool
  if [[ $with == probe-base ]]; then
    tool=$BASE/tools/bf-query-events/bf-query-events
    with=probe
  fi
  local pid=""
  if [[ $with != none ]]; then
    local flag=""
    [[ $with == probe ]] && flag=--tls-probe
    "$tool" --binding 127.0.0.1:$port --device lo $flag > /dev/null 2> "$work/tool.err" &
    pid=$!
    sleep 2
  fi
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
    kill -INT $pid
    wait $pid || true
  fi
  printf '%-28s tps %10s  transactions %8s  tool CPU us/transaction %s\n' "$name" "$tps" "$tx" "$cpu"
}

# Alternated, ROUNDS times, so that a busy machine weighs on both sides alike.
for round in $(seq "${ROUNDS:-1}"); do
  run "select TLS, no probes" require none -S -M prepared
  run "select TLS, probes" require probe -S -M prepared
  [[ -n ${BASE:-} ]] && run "select TLS, probes (base)" require probe-base -S -M prepared
  run "select plaintext, wire" disable wire -S -M prepared
  run "tpcb TLS, no probes" require none -M prepared
  run "tpcb TLS, probes" require probe -M prepared
  [[ -n ${BASE:-} ]] && run "tpcb TLS, probes (base)" require probe-base -M prepared
  run "tpcb plaintext, wire" disable wire -M prepared
done
grep -h 'tls-probe' "$work/tool.err" || true
