#!/usr/bin/env bash
# Heap allocations of the live agent per query event in its steady state,
# per-second work included: the agent's main with the allocation counter
# (agent_pipeline_run) captures lo while pgbench's TPC-B-like script runs with
# prepared statements at a fixed rate with a fixed set of clients against a
# throw-away server, the agent sending to bf-aggr-listen.
#
#   bench/agent/live_allocations.sh [seconds [transactions per second]]   (as root)
#
# Defaults: 20 seconds at 1,000 transactions per second (7,000 statements a
# second), 2 clients. Prints the run's figures (see pipeline_run.cc: the
# steady window runs from a quarter of the run's events to nine tenths) and
# the allocations per event over the whole run and in the window. BENCH_BUILD
# as in pipeline.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BENCH_BUILD="${BENCH_BUILD:-$ROOT/build/dev}"
SECONDS_RUN="${1:-20}"
RATE="${2:-1000}"
RUN="$BENCH_BUILD/bench/agent/agent_pipeline_run"
LISTENER="$BENCH_BUILD/tools/bf-aggr-listen/bf-aggr-listen"
for b in "$RUN" "$LISTENER"; do
  [ -x "$b" ] || { echo "live_allocations.sh: $b not built" >&2; exit 2; }
done
# shellcheck source=live_server.sh
source "$ROOT/bench/agent/live_server.sh"
live_server_start allocations -c fsync=off -c synchronous_commit=off

"$LISTENER" --udp 127.0.0.1:0 --ready-file "$WORK/ready" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/ready" ] && break; sleep 0.05; done
mkdir -p "$WORK/lock" "$WORK/run"
"$RUN" --capture-device lo --binding "127.0.0.1:$PORT" --host-id 1 --api-token T --fetch-config=false \
  --log-type=stderr --log-level=warn --api-uri http://127.0.0.1:9/api --aggr-uri "$(cat "$WORK/ready")" \
  --lock-dir "$WORK/lock" --run-dir "$WORK/run" >/dev/null 2>"$WORK/agent.err" &
AGENT=$!
PIDS+=("$AGENT")
sleep 3  # start-up (the API refused at once) and capture open
runuser -u postgres -- "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -n -M prepared -c 2 -j 2 -R "$RATE" \
  -T "$SECONDS_RUN" postgres >"$WORK/pgbench.out" 2>&1
sleep 3  # the last seconds reach the aggregator, and the run program reports
kill -INT "$AGENT"
wait "$AGENT" 2>/dev/null || true
grep 'number of transactions actually processed' "$WORK/pgbench.out"
# With ALLOC_TRACE_FROM/ALLOC_TRACE_TO (see pipeline_run.cc), the call stacks
# of the window's allocations are kept in ALLOC_TRACE_OUT.
if [ -n "${ALLOC_TRACE_OUT:-}" ]; then cp "$WORK/agent.err" "$ALLOC_TRACE_OUT"; fi
line=$(sed -n "s/^pipeline: //p" "$WORK/agent.err" | tail -1)
echo "$line"
field() { sed -n "s/.*\\b$1=\\([0-9]*\\).*/\\1/p" <<<"$line"; }
awk -v a="$(field allocs)" -v e="$(field events)" -v sa="$(field steady_allocs)" -v se="$(field steady_events)" \
  'BEGIN { printf "allocations per event: whole run %.4f, steady state %.4f (%d over %d events)\n", a / e, (se > 0) ? sa / se : 0, sa, se }'
