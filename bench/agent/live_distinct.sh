#!/usr/bin/env bash
# Live run: a flood of distinct statements (a column alias made of a random
# number, so that every statement has a digest of its own) beside pgbench -S,
# the agent capturing lo and sending to bf-aggr-listen:
#
#   bench/agent/live_distinct.sh [seconds [flood clients]]     (as root)
#
# FLOOD_RATE (default 40000) is the flood's statements a second.
# Prints the agent's peak memory against its per-query family ceiling,
# pgbench's transaction count against the agent's sum for its statement, and
# the flood's statements against what the agent counted for them (their own
# families plus the overflow family). BUILD as in pipeline.sh; agent options
# can be added in AGENT_ARGS (say --max-query-families-mb=64).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=live_server.sh
source "$ROOT/bench/agent/live_server.sh"
BUILD="${BUILD:-$ROOT/build/rel}"
SECONDS_RUN="${1:-15}"
FLOOD_CLIENTS="${2:-8}"
AGENT="$BUILD/src/main/bf-pgsql-query"
LISTENER="$BUILD/tools/bf-aggr-listen/bf-aggr-listen"
live_server_start distinct -c max_connections=50
# pgbench puts a variable's value into the text in simple mode: a new alias,
# and so a new digest, for each statement. Digit runs are digested away, so
# the alias is spelt in letters, which the first statement makes.
cat >"$WORK/distinct.sql" <<'SQL'
select translate(floor(random() * 1e15)::bigint::text, '0123456789', 'abcdefghij') as a \gset
select 1 as c_:a;
SQL
chmod 644 "$WORK/distinct.sql"

"$LISTENER" --udp 127.0.0.1:0 --ready-file "$WORK/ready" >"$WORK/agent.aggr" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$WORK/ready" ] && break; sleep 0.05; done
mkdir -p "$WORK/lock" "$WORK/run"
# shellcheck disable=SC2086
"$AGENT" --capture-device lo --binding "127.0.0.1:$PORT" --host-id 1 --api-token T --fetch-config=false \
  --log-type=stderr --api-uri http://127.0.0.1:9/api --aggr-uri "$(cat "$WORK/ready")" \
  --lock-dir "$WORK/lock" --run-dir "$WORK/run" ${AGENT_ARGS:-} >/dev/null 2>"$WORK/agent.err" &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
sleep 3
runuser -u postgres -- "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -n -S -M prepared -c 2 -j 2 -T "$SECONDS_RUN" \
  postgres >"$WORK/pgbench.out" 2>&1 &
BENCH=$!
runuser -u postgres -- "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -n -M simple -f "$WORK/distinct.sql" \
  -c "$FLOOD_CLIENTS" -j "$FLOOD_CLIENTS" -R "${FLOOD_RATE:-40000}" -T "$SECONDS_RUN" postgres >"$WORK/flood.out" 2>&1
wait "$BENCH"
sleep 3
PEAK_KB=$(awk '/VmHWM/ {print $2}' "/proc/$AGENT_PID/status")
kill -INT "$AGENT_PID"
sleep 2

TX=$(awk '/number of transactions actually processed/ {print $NF}' "$WORK/pgbench.out" | cut -d/ -f1)
FLOOD=$(awk '/number of transactions actually processed/ {print $NF}' "$WORK/flood.out" | cut -d/ -f1)
echo "agent peak memory: $((PEAK_KB / 1024)) MiB; $(grep -c 'per-query metrics at their limit' "$WORK/agent.err") limit warnings"
grep -m1 'per-query metrics at their limit' "$WORK/agent.err" || true
python3 - "$WORK" "$TX" "$FLOOD" <<'PY'
import collections, re, sys
work, tx, flood = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tput = collections.defaultdict(float)
overflow_total = 0
for line in open(f"{work}/agent.aggr"):
    f = line.split()
    if len(f) != 5:
        continue
    if re.fullmatch(r"host\.queries\.[qe]\.[0-9a-f]{16}\.tput|host\.queries\.overflow\.tput", f[2]):
        tput[f[2]] += float(f[3])
    if f[2].endswith(".queries.overflow_events"):
        overflow_total = max(overflow_total, int(float(f[3])))
execs = {k: v for k, v in tput.items() if k.startswith("host.queries.e.")}
bench_fam = max(execs, key=execs.get)
print(f"pgbench: {tx} transactions; agent {bench_fam}: {int(execs[bench_fam])}"
      f" ({'equal' if int(execs[bench_fam]) == tx else 'DIFFERENT'})")
# Every flood transaction is two statements: the letter maker (one family of
# its own) and a distinct one.
maker = max((k for k in tput if k.startswith("host.queries.q.")), key=tput.get)
own = sum(v for k, v in tput.items() if k.startswith("host.queries.q.") and k != maker)
over = tput.get("host.queries.overflow.tput", 0)
print(f"flood: {flood} distinct statements; agent: {int(own)} under families of their own"
      f" ({sum(1 for k in tput if k.startswith('host.queries.q.')) - 1} distinct statements seen)"
      f" + {int(over)} under overflow = {int(own + over)}; overflow running total {overflow_total}")
PY
