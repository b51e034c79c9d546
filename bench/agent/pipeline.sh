#!/usr/bin/env bash
# The agent's cost per query event over its whole pipeline (capture file ->
# decoder -> query-event queue -> fan-out -> metrics, samples -> aggregator),
# watched from now on:
#
#   bench/agent/pipeline.sh [capture.pcap [packets]]
#
# Reads the first PACKETS packets (default 400000) of the capture (default: the
# pgbench captures of tests/data concatenated, each copy an hour later) with
# the agent sending to bf-aggr-listen over UDP, RUNS times (default 5), and
# prints the medians of
#   - CPU (user + system) per event of the agent and of bf-query-events on the
#     same slice (decoder only, events to /dev/null), and their ratio;
#   - voluntary context switches (wake-ups) per event of the agent;
#   - heap allocations per event (agent_pipeline_run, a bench build with an
#     allocation counter, running the agent's main on the slice), over the
#     whole run and in its steady state: a window of the run from the point at
#     which a quarter of its events were published to nine tenths (start-up,
#     the filling of pools and queues, the end of the input outside it), and
#     the event records the run made (each new one a few allocations: a new
#     high of events in flight);
#   - the same on STEADY_PCAP when given (a capture whose connections live
#     from its start to its end, as bench/agent/steady_capture.sh records;
#     its binding from STEADY_PCAP.binding): the slice above opens new
#     connections all the time, each costing the decoder its start-up, its
#     statements' Parse and first Bind and its TCP set-up.
# BUILD (default build/rel, Release, bench tools optional) and BENCH_BUILD
# (default build/dev, with -DBF_BUILD_BENCH=ON; skipped when absent) name the
# build directories.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../lib.sh
source "$ROOT/bench/lib.sh"
BUILD="${BUILD:-$ROOT/build/rel}"
BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/dev}"
RUNS="${RUNS:-5}"
WORK="$(mktemp -d /tmp/bf-pipeline-bench.XXXXXX)"
LISTENER_PID=""
cleanup() {
  if [ -n "$LISTENER_PID" ]; then kill "$LISTENER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

for tool in editcap mergecap /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "pipeline.sh: $tool not installed" >&2; exit 2; }
done
AGENT="$BUILD/src/main/bf-pgsql-query"
LISTENER="$BUILD/tools/bf-aggr-listen/bf-aggr-listen"
EVENTS_TOOL="$BUILD/tools/bf-query-events/bf-query-events"
for b in "$AGENT" "$LISTENER" "$EVENTS_TOOL"; do
  [ -x "$b" ] || { echo "pipeline.sh: $b not built (ninja -C $BUILD bf-pgsql-query bf-aggr-listen bf-query-events)" >&2; exit 2; }
done

PCAP="${1:-}"
PACKETS="${2:-400000}"
if [ -z "$PCAP" ]; then
  PCAP="$WORK/big.pcap"
  make_big_capture "$PCAP" 18 b1-pgbench-simple b3-pgbench-prepared
fi
editcap -F pcap -r "$PCAP" "$WORK/slice.pcap" "1-$PACKETS"

"$LISTENER" --udp 127.0.0.1:0 --ready-file "$WORK/ready" >/dev/null 2>"$WORK/listener.err" &
LISTENER_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/ready" ] && break; sleep 0.05; done
AGGR=$(cat "$WORK/ready")
mkdir -p "$WORK/lock"
# A lock directory of its own: an agent already running on this host does not stop these runs.
agent_args() {
  echo --dump-file "$1" --binding "${2:-127.0.0.1:54329}" --host-id 1 --api-token T --fetch-config=false \
    --log-type=stderr --log-level=warn --api-uri http://127.0.0.1:9/api --aggr-uri "$AGGR" --lock-dir "$WORK/lock"
}
events_of() { "$EVENTS_TOOL" --binding "${2:-127.0.0.1:54329}" --capture-mode sync "$1" 2>&1 >/dev/null | awk -F': ' '/^events:/ {print $2}'; }
# field of /usr/bin/time -v output
tv() { awk -F': ' -v k="$1" '$0 ~ k {print $2}' "$2" | tail -1; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

EVENTS=$(events_of "$WORK/slice.pcap")
: >"$WORK/agent.cpu"; : >"$WORK/tool.cpu"; : >"$WORK/agent.csw"; : >"$WORK/ratio"
for _ in $(seq 1 "$RUNS"); do
  # shellcheck disable=SC2046
  /usr/bin/time -v -o "$WORK/a.time" "$AGENT" $(agent_args "$WORK/slice.pcap") >/dev/null 2>"$WORK/agent.err"
  /usr/bin/time -v -o "$WORK/t.time" "$EVENTS_TOOL" --binding 127.0.0.1:54329 --capture-mode sync \
    "$WORK/slice.pcap" >/dev/null 2>/dev/null
  a=$(echo "$(tv 'User time' "$WORK/a.time") + $(tv 'System time' "$WORK/a.time")" | bc -l)
  t=$(echo "$(tv 'User time' "$WORK/t.time") + $(tv 'System time' "$WORK/t.time")" | bc -l)
  echo "$a" >>"$WORK/agent.cpu"
  echo "$t" >>"$WORK/tool.cpu"
  echo "$a / $t" | bc -l >>"$WORK/ratio"
  tv 'Voluntary context switches' "$WORK/a.time" >>"$WORK/agent.csw"
done
A=$(median <"$WORK/agent.cpu"); T=$(median <"$WORK/tool.cpu"); C=$(median <"$WORK/agent.csw")
printf 'capture slice: %d packets, %d query events; medians of %d runs\n' "$PACKETS" "$EVENTS" "$RUNS"
printf 'agent CPU per event:          %.3f us\n' "$(echo "$A * 1000000 / $EVENTS" | bc -l)"
printf 'event tool CPU per event:     %.3f us\n' "$(echo "$T * 1000000 / $EVENTS" | bc -l)"
printf 'agent / event tool CPU:       %.2f\n' "$(median <"$WORK/ratio")"
printf 'agent wake-ups per event:     %.4f (voluntary context switches %d)\n' "$(echo "$C / $EVENTS" | bc -l)" "$C"

RUN="$BENCH_BUILD/bench/agent/agent_pipeline_run"
if [ -x "$RUN" ]; then
  # allocations PCAP BINDING: the medians of RUNS runs, printed.
  allocations() {
    : >"$WORK/allocs"
    for _ in $(seq 1 "$RUNS"); do
      # shellcheck disable=SC2046
      "$RUN" $(agent_args "$1" "$2") 2>&1 >/dev/null | sed -n 's/^pipeline: //p' | tail -1 >>"$WORK/allocs"
    done
    field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" "$WORK/allocs"; }
    paste -d' ' <(field allocs) <(field events) | awk '{print $1 / $2}' | median >"$WORK/whole"
    paste -d' ' <(field steady_allocs) <(field steady_events) | awk '{print ($2 > 0) ? $1 / $2 : "nan"}' | median >"$WORK/steady"
    printf '  whole run:    %.4f per event (median of %d runs)\n' "$(cat "$WORK/whole")" "$RUNS"
    printf '  steady state: %.4f per event (medians: %s allocations over %s events)\n' "$(cat "$WORK/steady")" \
      "$(field steady_allocs | median)" "$(field steady_events | median)"
    printf '  event records made: %s (median)\n' "$(field event_records | median)"
  }
  echo "agent allocations, the slice:"
  allocations "$WORK/slice.pcap" 127.0.0.1:54329
  if [ -n "${STEADY_PCAP:-}" ]; then
    echo "agent allocations, $(basename "$STEADY_PCAP") (connections open throughout, $(events_of "$STEADY_PCAP" "$(cat "$STEADY_PCAP.binding")") events):"
    allocations "$STEADY_PCAP" "$(cat "$STEADY_PCAP.binding")"
  fi
else
  echo "agent allocations per event:  not measured ($RUN not built)"
fi
