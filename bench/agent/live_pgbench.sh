#!/usr/bin/env bash
# Live run: pgbench -S -M prepared at full speed against a throw-away server
# on 127.0.0.1, the agent capturing lo and sending to bf-aggr-listen, tcpdump
# writing the same traffic for bf-query-events. Optionally a second agent
# binary (OTHER_AGENT) captures beside it, for CPU per statement in one run.
#
#   bench/agent/live_pgbench.sh [seconds [clients]]     (as root)
#
# Prints pgbench's transaction count against the agent's per-query sum, the
# agents' CPU per statement, and for each second with at least 500 calls of
# the statement the agent's p99 against the exact 98.5th, 99th and 99.5th
# percentiles and the maximum of that second's durations (bf-query-events on
# the capture, seconds by the end of each statement). BUILD as in pipeline.sh;
# KEEP=1 keeps the work directory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=live_server.sh
source "$ROOT/bench/agent/live_server.sh"
BUILD="${BUILD:-$ROOT/build/rel}"
SECONDS_RUN="${1:-10}"
CLIENTS="${2:-4}"
AGENT="$BUILD/src/main/bf-pgsql-query"
LISTENER="$BUILD/tools/bf-aggr-listen/bf-aggr-listen"
EVENTS_TOOL="$BUILD/tools/bf-query-events/bf-query-events"
live_server_start pgbench

start_agent() { # name binary
  "$LISTENER" --udp 127.0.0.1:0 --ready-file "$WORK/$1.ready" >"$WORK/$1.aggr" 2>/dev/null &
  PIDS+=($!)
  for _ in $(seq 1 100); do [ -s "$WORK/$1.ready" ] && break; sleep 0.05; done
  "$2" --capture-device lo --binding "127.0.0.1:$PORT" --host-id 1 --api-token T --fetch-config=false \
    --log-type=stderr --api-uri http://127.0.0.1:9/api --aggr-uri "$(cat "$WORK/$1.ready")" \
    --lock-dir "$WORK/$1.lock" --run-dir "$WORK/$1.run" >/dev/null 2>"$WORK/$1.err" &
  PIDS+=($!)
  echo $! >"$WORK/$1.pid"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

mkdir -p "$WORK/agent.lock" "$WORK/agent.run" "$WORK/other.lock" "$WORK/other.run"
tcpdump -i lo -B 262144 -s 0 -w "$WORK/cap.pcap" "tcp port $PORT" 2>"$WORK/tcpdump.err" &
TCPDUMP=$!
PIDS+=("$TCPDUMP")
start_agent agent "$AGENT"
[ -n "${OTHER_AGENT:-}" ] && start_agent other "$OTHER_AGENT"
sleep 3  # the agents' start-up (API refused at once) and capture open
a0=$(cpu_ticks "$(cat "$WORK/agent.pid")")
[ -n "${OTHER_AGENT:-}" ] && o0=$(cpu_ticks "$(cat "$WORK/other.pid")")
runuser -u postgres -- "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -n -S -M prepared -c "$CLIENTS" -j "$CLIENTS" \
  -T "$SECONDS_RUN" postgres >"$WORK/pgbench.out" 2>&1
sleep 3  # the last seconds reach the aggregator
a1=$(cpu_ticks "$(cat "$WORK/agent.pid")")
[ -n "${OTHER_AGENT:-}" ] && o1=$(cpu_ticks "$(cat "$WORK/other.pid")")
kill -INT "$(cat "$WORK/agent.pid")"
[ -n "${OTHER_AGENT:-}" ] && kill -INT "$(cat "$WORK/other.pid")"
sleep 2
kill -INT "$TCPDUMP"
wait "$TCPDUMP" 2>/dev/null || true

TX=$(awk '/number of transactions actually processed/ {print $NF}' "$WORK/pgbench.out" | cut -d/ -f1)
HZ=$(getconf CLK_TCK)
"$EVENTS_TOOL" --binding "127.0.0.1:$PORT" "$WORK/cap.pcap" >"$WORK/events.jsonl" 2>"$WORK/events.err"
echo "pgbench transactions: $TX ($SECONDS_RUN s, $CLIENTS clients); $(grep -E 'dropped|received' "$WORK/tcpdump.err" | tr '\n' ' ')"
python3 - "$WORK" "$TX" "$HZ" "$a0" "$a1" "${o0:-}" "${o1:-}" <<'PY'
import collections, json, sys
work, tx, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
a0, a1 = int(sys.argv[4]), int(sys.argv[5])
def aggr(name):
    per = collections.defaultdict(lambda: collections.defaultdict(dict))
    for line in open(f"{work}/{name}.aggr"):
        f = line.split()
        if len(f) == 5:
            per[f[2]][int(f[1])] = float(f[3])
    return per
agg = aggr("agent")
# The pgbench statement: the execute family with the most calls.
import re
fams = [n[:-5] for n in agg if re.fullmatch(r"host\.queries\.e\.[0-9a-f]{16}\.tput", n)]
fam = max(fams, key=lambda f: sum(agg[f + ".tput"].values()))
calls = int(sum(agg[fam + ".tput"].values()))
print(f"agent: {fam} calls {calls} ({'equal' if calls == tx else 'DIFFERENT'} to pgbench's {tx})")
print(f"agent CPU per statement: {(a1 - a0) / hz / max(tx, 1) * 1e6:.2f} us")
if sys.argv[6]:
    o0, o1 = int(sys.argv[6]), int(sys.argv[7])
    oagg = aggr("other")
    ofam = max((n for n in oagg if re.fullmatch(r"host\.queries\.e\.[0-9a-f]{16}\.tput", n)),
               key=lambda n: sum(oagg[n].values()))
    print(f"other agent: calls {int(sum(oagg[ofam].values()))}; CPU per statement: {(o1 - o0) / hz / max(tx, 1) * 1e6:.2f} us")
import datetime
qid = fam.rsplit(".", 1)[1]
bysec = collections.defaultdict(list)
for line in open(f"{work}/events.jsonl"):
    try:
        ev = json.loads(line)
    except ValueError:
        continue
    if ev.get("action") != "execute" or ev.get("query_id") != qid:
        continue
    ts = ev["ts"]
    base = datetime.datetime.strptime(ts[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    start = base.timestamp() + float("0." + ts[20:29])
    dur = float(ev["duration_us"])
    bysec[int(start + dur / 1e6)].append(dur)
tput, p99 = agg[fam + ".tput"], agg.get(fam + ".p99_latency_us", {})
# The report stamped T holds what ended in the second before it, give or take
# the hand-over; take the offset whose counts agree best.
off = min((-1, 0, 1, 2), key=lambda o: sum(abs(len(bysec.get(t - o, [])) - v) for t, v in tput.items()))
def pct(d, q):
    return d[max(int(q * len(d)) - 1, 0)]
checked = bad = 0
print(f"{'second':>10} {'calls':>6} {'exact':>6} {'p98.5':>8} {'p99':>8} {'p99.5':>8} {'max':>8} {'agent p99':>10}")
for t in sorted(tput):
    d = sorted(bysec.get(t - off, []))
    if tput[t] < 500 or len(d) < 500 or t not in p99:
        continue
    lo, ex, hi, mx = pct(d, 0.985), pct(d, 0.99), pct(d, 0.995), d[-1]
    got = p99[t]
    ok = lo - 1 <= got <= hi + 1 and (ex >= mx or got < mx)
    checked += 1
    bad += not ok
    print(f"{t:>10} {int(tput[t]):>6} {len(d):>6} {lo:>8.0f} {ex:>8.0f} {hi:>8.0f} {mx:>8.0f} {got:>10.1f}{'' if ok else '  OUTSIDE'}")
print(f"p99 check: {checked} seconds with >= 500 calls, {bad} outside [p98.5, p99.5] or at the maximum")
PY
