#!/usr/bin/env bash
# Records a capture whose connections all live from its start to its end, for
# the steady-state figures of pipeline.sh (STEADY_PCAP): pgbench's TPC-B-like
# script against a throw-away server on 127.0.0.1, one run with prepared
# statements and one with simple queries side by side, each with a fixed set
# of clients and a fixed rate, tcpdump writing lo.
#
#   bench/agent/steady_capture.sh OUT.pcap [seconds [transactions per second]]   (as root)
#
# Defaults: 20 seconds at 1,000 transactions per second for each run (about
# 14,000 statements a second in all), 2 clients each. MODES names the query
# modes run side by side (default "prepared simple"); SCRIPT, a pgbench script
# readable by postgres, replaces the TPC-B-like one. Prints the binding the
# agent must be given (--binding 127.0.0.1:PORT), also written to OUT.binding.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
OUT="${1:?usage: steady_capture.sh OUT.pcap [seconds [tps]]}"
SECONDS_RUN="${2:-20}"
RATE="${3:-1000}"
# shellcheck source=live_server.sh
source "$ROOT/bench/agent/live_server.sh"
live_server_start steady -c fsync=off -c synchronous_commit=off

tcpdump -i lo -B 262144 -s 0 -w "$WORK/cap.pcap" "tcp port $PORT" 2>"$WORK/tcpdump.err" &
TCPDUMP=$!
PIDS+=("$TCPDUMP")
sleep 1
for mode in ${MODES:-prepared simple}; do
  runuser -u postgres -- "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -n -M "$mode" -c 2 -j 2 -R "$RATE" \
    -T "$SECONDS_RUN" ${SCRIPT:+-f "$SCRIPT"} postgres >"$WORK/pgbench-$mode.out" 2>&1 &
  PIDS+=($!)
done
wait "${PIDS[@]:1}"
sleep 1
kill -INT "$TCPDUMP"
wait "$TCPDUMP" 2>/dev/null || true
if grep -Eq '^[1-9][0-9]* packets dropped by kernel' "$WORK/tcpdump.err"; then
  echo "steady_capture.sh: tcpdump lost packets; record again" >&2
  cat "$WORK/tcpdump.err" >&2
  exit 1
fi
cp "$WORK/cap.pcap" "$OUT"
echo "127.0.0.1:$PORT" >"$OUT.binding"
grep -h 'number of transactions actually processed' "$WORK"/pgbench-*.out >&2
echo "127.0.0.1:$PORT"
