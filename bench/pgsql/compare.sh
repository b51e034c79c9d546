#!/usr/bin/env bash
# Throughput of bf-query-events (sync mode, events to /dev/null) on a large
# pgbench capture, side by side with tshark's PostgreSQL dissector and with
# tcpdump reading and copying the same file.
#
#   bench/pgsql/compare.sh [capture.pcap [port]]
#
# Without a capture, one is made by concatenating the pgbench captures of
# tests/data (simple, extended and prepared protocol) COPIES times (default 20),
# each copy shifted in time. RUNS (default 5) rounds, each running the three
# readers in turn.
# BUILD (default build-bench-pgsql) is the build directory of bf-query-events.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../lib.sh
source "$ROOT/bench/lib.sh"
BUILD="${BUILD:-$ROOT/build-bench-pgsql}"
RUNS="${RUNS:-5}"
COPIES="${COPIES:-20}"
WORK="$(mktemp -d /tmp/bf-pgsql-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

for tool in tshark tcpdump editcap mergecap capinfos; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool not installed" >&2; exit 2; }
done

PCAP="${1:-}"
PORT="${2:-54329}"
if [ -z "$PCAP" ]; then
  PCAP="$WORK/big.pcap"
  make_big_capture "$PCAP" "$COPIES" b1-pgbench-simple b2-pgbench-extended b3-pgbench-prepared
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF >/dev/null
ninja -C "$BUILD" bf-query-events >/dev/null
TOOL="$BUILD/tools/bf-query-events/bf-query-events"

BYTES=$(stat -c %s "$PCAP")
PACKETS=$(capinfos -c -M "$PCAP" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')

# wall time of one run of a command, in seconds
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>"$WORK/stderr"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

"$TOOL" --binding "127.0.0.1:$PORT" --capture-mode sync "$PCAP" >/dev/null 2>"$WORK/counts"
EVENTS=$(awk -F': ' '/^events:/ {print $2}' "$WORK/counts")

# The machine's speed drifts over seconds, so the readers run in turn, round
# after round, and each round's ratios compare runs made under the same
# conditions. One tshark run lasts tens of seconds: bf-query-events runs just
# before and just after it, and the tshark ratio takes the mean of the two.
# Reported: the best time of each reader, and the median over the rounds of
# each round's ratios.
: >"$WORK/rounds"
for _ in $(seq 1 "$RUNS"); do
  a1=$(wall "$TOOL" --binding "127.0.0.1:$PORT" --capture-mode sync "$PCAP")
  b=$(wall tshark -r "$PCAP" -d "tcp.port==$PORT,pgsql" -T fields -e pgsql.query)
  a2=$(wall "$TOOL" --binding "127.0.0.1:$PORT" --capture-mode sync "$PCAP")
  c=$(wall tcpdump -r "$PCAP" -w /dev/null)
  echo "$a1 $b $a2 $c" >>"$WORK/rounds"
done
min_col() { awk -v k="$1" '{print $k}' "$WORK/rounds" | sort -g | head -1; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
T_BF=$( (min_col 1; min_col 3) | sort -g | head -1)
T_TSHARK=$(min_col 2)
T_TCPDUMP=$(min_col 4)
R_TSHARK=$(awk '{print 2 * $2 / ($1 + $3)}' "$WORK/rounds" | median)
R_TCPDUMP=$(awk '{print $4 / $3}' "$WORK/rounds" | median)

rate() { echo "scale=1; $1 / $2" | bc -l; }
printf 'rounds (s): bf-query-events, tshark, bf-query-events, tcpdump\n'
awk '{printf "  %.3f %.3f %.3f %.3f\n", $1, $2, $3, $4}' "$WORK/rounds"
printf 'capture: %s bytes, %s packets, %s query events; %s rounds\n' "$BYTES" "$PACKETS" "$EVENTS" "$RUNS"
printf '%-16s %10s %14s %12s %12s\n' reader "best (s)" "packets/s" "MB/s" "events/s"
printf '%-16s %10.3f %14.0f %12.1f %12.0f\n' bf-query-events "$T_BF" "$(rate "$PACKETS" "$T_BF")" \
  "$(rate "$BYTES / 1000000" "$T_BF")" "$(rate "$EVENTS" "$T_BF")"
printf '%-16s %10.3f %14.0f %12.1f %12s\n' tshark "$T_TSHARK" "$(rate "$PACKETS" "$T_TSHARK")" \
  "$(rate "$BYTES / 1000000" "$T_TSHARK")" -
printf '%-16s %10.3f %14.0f %12.1f %12s\n' tcpdump "$T_TCPDUMP" "$(rate "$PACKETS" "$T_TCPDUMP")" \
  "$(rate "$BYTES / 1000000" "$T_TCPDUMP")" -
printf 'bf-query-events vs tshark: %.1fx throughput on best times, %.1fx median of rounds (target >= 40x)\n' \
  "$(rate "$T_TSHARK" "$T_BF")" "$R_TSHARK"
printf 'bf-query-events vs tcpdump: %.2f of its packet rate on best times, %.2f median of rounds (target >= 0.33)\n' \
  "$(echo "scale=4; $T_TCPDUMP / $T_BF" | bc -l)" "$R_TCPDUMP"
