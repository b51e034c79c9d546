#!/usr/bin/env bash
# p50 and p99 of bf-query-top on a big live pgbench capture against the exact
# nearest-rank values of bf-query-events' durations, for every statement with
# 10 to 500,000 calls, in the JSON and in the HTML report (as root).
#
# usage: bash bench/top/quantile_check.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=$(cd "${1:-build/dev}" && pwd)
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tests/support/pg_cluster.sh
source "$here/../../tests/support/pg_cluster.sh"
bin=$(pg_bin_dir)
work=$(mktemp -d /tmp/bf-top-quantiles.XXXXXX)
chmod 755 "$work"
port=$(free_port)
cleanup() {
  [[ -n ${dump:-} ]] && kill "$dump" 2>/dev/null || true
  pg_cluster_stop "$bin" "$work/pg/data" || true
  rm -rf "$work"
}
trap cleanup EXIT
pg_cluster_init "$bin" "$work/pg/data" >/dev/null
cat >>"$work/pg/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$work/pg'
CONF
pg_cluster_start "$bin" "$work/pg/data" "$work/pg/log" >/dev/null
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres
"$bin/pgbench" -i -s 2 -q postgres >/dev/null 2>&1
tcpdump -i lo -s 0 -w "$work/big.pcap" "tcp port $port" 2>/dev/null &
dump=$!
sleep 1
# Statements run 10, 50 and 500 times beside pgbench.
( for n in ten:10 fifty:50 fivehundred:500; do for i in $(seq "${n#*:}"); do echo "select $i as ${n%:*};"; done; done | psql -X -q postgres >/dev/null ) &
side=$!
"$bin/pgbench" -n -c 4 -j 2 -T "$seconds" postgres >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out"; exit 1; }
wait "$side"
sleep 1
kill "$dump"
wait "$dump" 2>/dev/null || true
dump=
ls -l "$work/big.pcap"
"$build/tools/bf-query-events/bf-query-events" --binding "127.0.0.1:$port" "$work/big.pcap" >"$work/events.json" 2>/dev/null
"$build/tools/bf-query-top/bf-query-top" --binding "127.0.0.1:$port" --top 100 --json "$work/top.json" \
  --html "$work/top.html" "$work/big.pcap" >/dev/null
python3 - "$work/events.json" "$work/top.json" "$work/top.html" <<'PY'
import html, json, math, re, sys
durs = {}
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["cursor"] or e["duration_us"] <= 0:
        continue
    durs.setdefault((e["query_id"], e["action"], e["user"], e["db"]), []).append(e["duration_us"])
top = json.load(open(sys.argv[2]))
page = open(sys.argv[3]).read()
cells = {}
for m in re.finditer(r'<tr data-query-id="([0-9a-f]{16})" data-action="([a-z]+)" data-user="([^"]*)" data-db="([^"]*)">(.*?)</tr>', page, re.S):
    cells[(m[1], m[2], html.unescape(m[3]), html.unescape(m[4]))] = dict(re.findall(r'<td class="num ([a-z0-9-]+)">([^<]*)</td>', m[5]))
worst = 0
checked = 0
for s in top["statements"]:
    key = (s["query_id"], s["action"], s["user"], s["database"])
    d = sorted(durs.get(key, []))
    if not 10 <= len(d) <= 500000:
        continue
    assert s["calls"] == len(d), (key, s["calls"], len(d))
    for q, name in ((0.5, "p50"), (0.99, "p99")):
        exact = d[max(1, math.ceil(q * len(d))) - 1]
        got = s[name + "_us"]
        err = abs(got - exact) / exact
        # The event tool prints whole microseconds: 1 us of slack.
        if abs(got - exact) > 1:
            worst = max(worst, err)
        assert abs(got - exact) <= exact * 0.01 + 1, (s["digest"], name, got, exact)
        if key in cells:
            assert cells[key][name] == "%.3f" % (got / 1000), (s["digest"], name, cells[key][name], got)
    checked += 1
    print("%8d calls  p50 %9.1f us  p99 %9.1f us  %s" % (len(d), s["p50_us"], s["p99_us"], s["digest"][:60]))
print("%d statements checked, largest relative error beyond 1 us: %.4f%%" % (checked, 100 * worst))
PY
