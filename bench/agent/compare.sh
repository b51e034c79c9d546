#!/usr/bin/env bash
# The whole agent (bf-pgsql-query) reading a large pgbench capture file and
# sending its metrics to bf-aggr-listen over UDP on loopback, side by side with
# bf-query-events (decoder only, events to /dev/null) on the same file.
#
#   bench/agent/compare.sh [capture.pcap [port]]
#
# Prints for each: wall time, query events/s, metric lines received by the
# listener per second, peak memory (max RSS) and CPU time per million events.
# The agent's wall time includes its fixed wait of about one second after the
# end of the file (so that the last second's metrics are sent); the line
# "agent without the end-of-file wait" subtracts that second.
#
# Without a capture, one is made by concatenating the simple and prepared
# pgbench captures of tests/data COPIES times (default 40), each copy shifted
# by an hour. BUILD (default build-e2e-release) is the build directory used.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../lib.sh
source "$ROOT/bench/lib.sh"
BUILD="${BUILD:-$ROOT/build-e2e-release}"
COPIES="${COPIES:-40}"
WORK="$(mktemp -d /tmp/bf-agent-bench.XXXXXX)"
LISTENER_PID=""
cleanup() {
  if [ -n "$LISTENER_PID" ]; then kill "$LISTENER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in editcap mergecap /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool not installed" >&2; exit 2; }
done

PCAP="${1:-}"
PORT="${2:-54329}"
if [ -z "$PCAP" ]; then
  PCAP="$WORK/big.pcap"
  make_big_capture "$PCAP" "$COPIES" b1-pgbench-simple b3-pgbench-prepared
fi

if [ ! -x "$BUILD/src/main/bf-pgsql-query" ] || [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF >/dev/null
  ninja -C "$BUILD" -j"${JOBS:-2}" bf-pgsql-query bf-aggr-listen bf-query-events >/dev/null
fi
AGENT="$BUILD/src/main/bf-pgsql-query"
LISTENER="$BUILD/tools/bf-aggr-listen/bf-aggr-listen"
EVENTS_TOOL="$BUILD/tools/bf-query-events/bf-query-events"

# field of /usr/bin/time -v output
tv() { awk -F': ' -v k="$1" '$0 ~ k {print $2}' "$2" | tail -1; }
# "h:mm:ss" or "m:ss.ss" to seconds
secs() { echo "$1" | awk -F: '{s=0; for (i=1;i<=NF;i++) s=s*60+$i; print s}'; }

# Decoder alone.
/usr/bin/time -v -o "$WORK/tool.time" "$EVENTS_TOOL" --binding "127.0.0.1:$PORT" --capture-mode sync "$PCAP" \
  >/dev/null 2>"$WORK/tool.err"
EVENTS=$(awk -F': ' '/^events:/ {print $2}' "$WORK/tool.err")

# Whole agent, with the listener as its aggregator on a free loopback port.
"$LISTENER" --udp 127.0.0.1:0 --ready-file "$WORK/ready" >"$WORK/received.txt" 2>"$WORK/listener.err" &
LISTENER_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/ready" ] && break; sleep 0.05; done
AGGR=$(cat "$WORK/ready")
/usr/bin/time -v -o "$WORK/agent.time" "$AGENT" --dump-file "$PCAP" --binding "127.0.0.1:$PORT" --host-id 1 \
  --api-token T --fetch-config=false --log-type=stderr --api-uri http://127.0.0.1:9/api --aggr-uri "$AGGR" \
  --aggr-bin-proto=false >/dev/null 2>"$WORK/agent.err"
# The same with the metrics endpoint on (a free port; nobody scrapes it, so
# what is measured is its consumer of the query events).
/usr/bin/time -v -o "$WORK/agent-endpoint.time" "$AGENT" --dump-file "$PCAP" --binding "127.0.0.1:$PORT" --host-id 1 \
  --api-token T --fetch-config=false --log-type=stderr --api-uri http://127.0.0.1:9/api --aggr-uri "$AGGR" \
  --aggr-bin-proto=false --metrics-listen 127.0.0.1:0 >/dev/null 2>"$WORK/agent-endpoint.err"
sleep 0.5
kill "$LISTENER_PID"
wait "$LISTENER_PID" 2>/dev/null || true
LISTENER_PID=""
# Both agent runs sent to the listener; the count of the first is its share.
LINES=$(($(wc -l <"$WORK/received.txt") / 2))
# Query executions the agent counted (its own running total, last report).
AGENT_EVENTS=$(awk '$3 == "agents.bf_pgsql_query.queries.tput" {v=$4} END {print v+0}' "$WORK/received.txt")

row() {  # name, time file, lines or "-", wall offset
  local f=$1 wall cpu rss
  wall=$(echo "$(secs "$(tv 'Elapsed \(wall clock\)' "$f")") - $3" | bc -l)
  cpu=$(echo "$(tv 'User time' "$f") + $(tv 'System time' "$f")" | bc -l)
  rss=$(tv 'Maximum resident set size' "$f")
  local lps="-"
  if [ "$2" != "-" ]; then lps=$(printf '%.0f' "$(echo "$2 / $wall" | bc -l)"); fi
  printf '%8.3f %12.0f %14s %12.1f %14.3f' "$wall" "$(echo "$EVENTS / $wall" | bc -l)" "$lps" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$cpu * 1000000 / $EVENTS" | bc -l)"
}

printf 'capture: %s bytes, %s query events (bf-query-events), %s counted by the agent, %s metric lines received\n' \
  "$(stat -c %s "$PCAP")" "$EVENTS" "$AGENT_EVENTS" "$LINES"
printf '%-38s %8s %12s %14s %12s %14s\n' program "wall (s)" "events/s" "metric lines/s" "max RSS (MB)" \
  "CPU s/M events"
printf '%-38s %s\n' bf-query-events "$(row "$WORK/tool.time" - 0)"
printf '%-38s %s\n' "bf-pgsql-query + bf-aggr-listen" "$(row "$WORK/agent.time" "$LINES" 0)"
printf '%-38s %s\n' "agent without the end-of-file wait" "$(row "$WORK/agent.time" "$LINES" 1)"
printf '%-38s %s\n' "agent + metrics endpoint, without wait" "$(row "$WORK/agent-endpoint.time" "$LINES" 1)"
