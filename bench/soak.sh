#!/usr/bin/env bash
# Soak and fault run of the installed agent: live capture beside a real
# PostgreSQL under a steady pgbench load, while everything around the agent
# misbehaves on a schedule:
#   - the aggregator (bf-aggr-listen on the agent's Unix socket) is killed
#     every minute and comes back 2 s later;
#   - the HTTPS API stand-in cycles through normal answers, 500s and hangs;
#   - the Go stand-in of the peer agent drops its connection every 30 s and
#     listens again 3 s later;
#   - every 5 s, pgbench -C opens and closes a burst of connections, more at
#     once than the agent may track, so the connection limit evicts.
# The agent runs as the service does: the unit's user, only the unit's ambient
# capabilities, restarted like Restart=always would, stopped with SIGINT.
#
#   bash bench/soak.sh [SECONDS]        (default 900)
#
# Prints the figures and ends with status 1 when the agent crashed or
# restarted, its resident memory grew by 5 MB or more after the first minute
# (the first third of a shorter run), it tracked more connections than its
# limit, an execution was lost while the aggregator was up, or it did not stop
# within 6 s of SIGINT with the shutdown event sent. Needs root and the
# installed package (scripts/package.sh; dpkg -i). The scratch directory is
# removed at the end unless SOAK_KEEP=1.
#
# Knobs (environment): SOAK_RATE steady transactions per second (300),
# SOAK_CLIENTS steady clients (4), SOAK_MAX_CONN the agent's connection limit
# (8), SOAK_CHURN clients of each pgbench -C burst (8), SOAK_AGENT and
# SOAK_TOOLS to run a build tree's binaries instead of the installed ones.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DURATION="${1:-900}"
RATE="${SOAK_RATE:-300}"
CLIENTS="${SOAK_CLIENTS:-4}"
MAX_CONN="${SOAK_MAX_CONN:-8}"
CHURN="${SOAK_CHURN:-8}"
HOST_ID=7

die() { echo "soak: $*" >&2; exit 2; }
[ "$(id -u)" = 0 ] || die "needs root (it starts PostgreSQL as user postgres and the agent as the service user)"
[[ "$DURATION" =~ ^[0-9]+$ ]] && [ "$DURATION" -ge 30 ] || die "the duration is a whole number of seconds, at least 30"

# --- the installed agent and its unit -------------------------------------
AGENT="${SOAK_AGENT:-/usr/bin/bf-pgsql-query}"
TOOLS="${SOAK_TOOLS:-/usr/bin}"
UNIT=""
if [ -z "${SOAK_AGENT:-}" ]; then
  dpkg-query -W -f='${Status}\n' bf-pgsql-query 2>/dev/null | grep -q "install ok installed" ||
    die "the bf-pgsql-query package is not installed (bash scripts/package.sh; dpkg -i build/package/*.deb)"
  UNIT="$(dpkg -L bf-pgsql-query | grep '/bf-pgsql-query\.service$' | head -n1)"
  [ -f "$UNIT" ] || die "the package has no bf-pgsql-query.service"
fi
[ -x "$AGENT" ] || die "no agent at $AGENT"
[ -x "$TOOLS/bf-aggr-listen" ] || die "no bf-aggr-listen in $TOOLS"

unit_value() { if [ -n "$UNIT" ]; then sed -n "s/^$1=//p" "$UNIT" | tail -n1; fi; }
SVC_USER="$(unit_value User)"; SVC_USER="${SVC_USER:-${SOAK_USER:-nobody}}"
SVC_GROUP="$(unit_value Group)"; SVC_GROUP="${SVC_GROUP:-$(id -gn "$SVC_USER")}"
RESTART_SEC="$(unit_value RestartSec)"; RESTART_SEC="${RESTART_SEC:-1}"
CAPS="$(unit_value AmbientCapabilities)"; CAPS="${CAPS:-CAP_NET_RAW CAP_NET_ADMIN}"
id "$SVC_USER" >/dev/null 2>&1 || die "no user $SVC_USER"
# "CAP_NET_RAW CAP_NET_ADMIN" -> "+net_raw,+net_admin"
CAPLIST="$(for c in $CAPS; do c="${c#CAP_}"; printf '+%s,' "${c,,}"; done)"; CAPLIST="${CAPLIST%,}"
# Prefixes that run a program as the service user, without and with the
# unit's capabilities (setpriv execs it: the program keeps setpriv's pid).
AS_SERVICE=(setpriv --reuid="$SVC_USER" --regid="$SVC_GROUP" --init-groups)
AS_SERVICE_WITH_CAPS=("${AS_SERVICE[@]}" --no-new-privs --inh-caps="-all,$CAPLIST" --ambient-caps="-all,$CAPLIST"
  --bounding-set="-all,$CAPLIST")

source "$ROOT/tests/support/pg_cluster.sh"
PGBIN="$(pg_bin_dir)" || die "no PostgreSQL server (apt-get install postgresql)"
for t in pgbench psql go python3 openssl setpriv; do command -v "$t" >/dev/null || die "missing $t"; done

# --- scratch directory and clean-up ---------------------------------------
W="$(mktemp -d /tmp/bf-soak.XXXXXX)"
chmod 755 "$W"
PIDS=()
cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  pkill -9 -f "$W/" 2>/dev/null
  pg_cluster_stop "$PGBIN" "$W/pg/data" immediate >/dev/null 2>&1
  wait 2>/dev/null
  if [ "${SOAK_KEEP:-0}" = 1 ]; then echo "soak: kept $W"; else rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

EVENTS="$W/events.log"   # "<unix time> <what>" for every scheduled fault
note() { echo "$EPOCHREALTIME $*" >>"$EVENTS"; }

echo "soak: ${DURATION}s in $W; agent $AGENT as $SVC_USER with $CAPS"

# --- PostgreSQL -------------------------------------------------------------
PGPORT="$(free_port)"
pg_cluster_init "$PGBIN" "$W/pg/data" >/dev/null
cat >>"$W/pg/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $PGPORT
unix_socket_directories = '$W/pg'
max_connections = 200
log_min_duration_statement = 0
log_line_prefix = '%m %u %a|'
log_timezone = 'UTC'
fsync = off
synchronous_commit = off
password_encryption = 'scram-sha-256'
EOF
cat >"$W/pg/data/pg_hba.conf" <<EOF
local all all trust
host all postgres 127.0.0.1/32 trust
host all all 127.0.0.1/32 scram-sha-256
EOF
pg_cluster_start "$PGBIN" "$W/pg/data" "$W/pg/server.log" >/dev/null
psql -X -q -h "$W/pg" -p "$PGPORT" -U postgres -d postgres \
  -c "CREATE ROLE soak LOGIN PASSWORD 'soakpass'" -c "CREATE DATABASE soak OWNER soak" >/dev/null
export PGHOST=127.0.0.1 PGPORT PGUSER=soak PGPASSWORD=soakpass PGDATABASE=soak
pgbench -q -i -s 4 >/dev/null 2>&1
# Only what the load runs from here on is counted.
SERVER_LOG_FROM="$(stat -c %s "$W/pg/server.log")"

# --- certificates and the API stand-in -------------------------------------
(
  cd "$W"
  ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=soak test authority' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req $ec -keyout server.key -out server.csr -subj /CN=127.0.0.1
  printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
) >/dev/null 2>&1
chmod 644 "$W/ca.pem"
API_SCRIPT="$W/api-script.json"
api_mode() {
  local cfg="/api/v2/hosts/$HOST_ID/agents/bf-pgsql-query/config"
  case "$1" in
    normal) printf '[{"prefix":"%s/current","body":"{}"},{"prefix":"%s","body":"{}"}]' "$cfg" "$cfg" ;;
    500) printf '[{"status":500,"body":"stand-in failure"}]' ;;
    hang) printf '[{"delay":3600}]' ;;
  esac >"$API_SCRIPT.tmp"
  mv "$API_SCRIPT.tmp" "$API_SCRIPT"
  note "api $1"
}
api_mode normal
python3 "$ROOT/tests/support/api_standin.py" --hosts 127.0.0.1 --cert "$W/server.pem" --key "$W/server.key" \
  --log "$W/api.jsonl" --script "$API_SCRIPT" --port-file "$W/api.port" 2>"$W/api.err" &
PIDS+=($!)
for _ in $(seq 100); do [ -f "$W/api.port" ] && break; sleep 0.1; done
[ -f "$W/api.port" ] || die "the API stand-in did not start: $(cat "$W/api.err")"
API_URI="https://127.0.0.1:$(cat "$W/api.port")/api"

# --- run directory, aggregator and peer stand-ins ---------------------------
RUN="$W/run"
mkdir -p "$RUN/bf-aggregator" "$RUN/bf-pgsql-metrics_$HOST_ID" "$W/lock" "$W/log" "$W/aggr"
chown -R "$SVC_USER:$SVC_GROUP" "$RUN" "$W/lock" "$W/log" "$W/aggr"
AGGR_SOCK="$RUN/bf-aggregator/ipc.gob"

aggregator_loop() {
  # One instance a minute: up for 58 s, killed, back 2 s later. Once the run
  # is ending (aggr.hold), the instance up then stays until the end.
  set +e
  local n=0 pid t
  while :; do
    n=$((n + 1))
    rm -f "$AGGR_SOCK"
    "${AS_SERVICE[@]}" "$TOOLS/bf-aggr-listen" --unix "$AGGR_SOCK" >"$W/aggr/$n.txt" 2>>"$W/aggr/err.txt" &
    pid=$!
    for _ in $(seq 100); do [ -S "$AGGR_SOCK" ] && break; sleep 0.05; done
    note "aggr up $n"
    t=0
    while [ "$t" -lt 58 ] && [ ! -e "$W/aggr.hold" ]; do sleep 1; t=$((t + 1)); done
    if [ -e "$W/aggr.hold" ]; then
      while [ ! -e "$W/done" ]; do sleep 0.2; done
      kill "$pid"; wait "$pid"
      note "aggr down $n"
      return
    fi
    kill -9 "$pid"; wait "$pid"
    note "aggr down $n"
    sleep 2
  done
}

GO111MODULE=off GOPATH="$W/go" GOCACHE="$W/go/cache" go build -o "$W/gobpeer" "$ROOT/tests/support/gobpeer/gobpeer.go" ||
  die "cannot build the Go peer stand-in"
PEER_SOCK="$RUN/bf-pgsql-metrics_$HOST_ID/ipc"
mkfifo "$W/peer.cmd"
chown "$SVC_USER:$SVC_GROUP" "$W/peer.cmd"
# The peer's report lines, each stamped with the time it was read.
("${AS_SERVICE[@]}" "$W/gobpeer" serve "$PEER_SOCK" <"$W/peer.cmd" 2>&1 |
  while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$W/peer.log") &
PIDS+=($!)
exec 7>"$W/peer.cmd"
peer_loop() {
  set +e
  while [ ! -e "$W/stopping" ]; do
    sleep 27
    [ -e "$W/stopping" ] && break
    note "peer drop"; echo drop >&7
    sleep 3
    note "peer listen"; echo listen >&7
  done
}

# --- the agent, supervised like Restart=always -----------------------------
cat >"$W/agent.conf" <<EOF
{
  "api-token": "soak-token-$RANDOM$RANDOM",
  "api-uri": "$API_URI",
  "host-id": "$HOST_ID",
  "binding": "127.0.0.1:$PGPORT",
  "capture-device": "lo",
  "aggr-uri": "$AGGR_SOCK",
  "run-dir": "$RUN",
  "lock-dir": "$W/lock",
  "log-dir": "$W/log",
  "log-type": "file",
  "max-conn": $MAX_CONN,
  "sample-interval": 1
}
EOF
chown "root:$SVC_GROUP" "$W/agent.conf"
chmod 640 "$W/agent.conf"
supervise() {
  set +e
  local starts=0
  while [ ! -e "$W/stopping" ]; do
    starts=$((starts + 1))
    SSL_CERT_FILE="$W/ca.pem" "${AS_SERVICE_WITH_CAPS[@]}" "$AGENT" --config-file="$W/agent.conf" \
      >>"$W/agent.out" 2>&1 &
    echo $! >"$W/agent.pid"
    note "agent start $starts pid $!"
    local rc=0
    wait "$!" || rc=$?
    note "agent exit $rc"
    [ -e "$W/stopping" ] && break
    sleep "$RESTART_SEC"
  done
}

aggregator_loop &
PIDS+=($!)
for _ in $(seq 100); do [ -S "$AGGR_SOCK" ] && break; sleep 0.05; done
supervise &
SUPERVISOR=$!
PIDS+=($SUPERVISOR)
peer_loop &
PIDS+=($!)

# The agent is capturing once the aggregator has its first sample.
for _ in $(seq 300); do grep -q "connections_tracked" "$W/aggr/1.txt" 2>/dev/null && break; sleep 0.1; done
grep -q "connections_tracked" "$W/aggr/1.txt" || { cat "$W/agent.out" "$W/log/"* 2>/dev/null | tail -20; die "the agent sent nothing"; }
sleep 1
START="$(date +%s)"
note "load start"

# --- load ------------------------------------------------------------------
PGAPPNAME=steady pgbench -n -c "$CLIENTS" -j 2 -R "$RATE" -T "$DURATION" >"$W/pgbench.out" 2>&1 &
LOAD=$!
PIDS+=($LOAD)
churn_loop() {
  set +e
  local n=0
  while [ "$(date +%s)" -lt $((START + DURATION - 3)) ]; do
    n=$((n + 1))
    PGAPPNAME=churn pgbench -n -C -c "$CHURN" -t 5 >>"$W/churn.out" 2>&1 || echo "churn $n failed" >>"$W/churn.out"
    sleep 5
  done
}
churn_loop &
CHURNER=$!
PIDS+=($CHURNER)
api_loop() {
  set +e
  # 500s, normal, hangs, normal: the bad phases a minute each and the normal
  # ones half as long again, so a check-in after each recovery can be timed
  # (scaled down for short runs).
  local q=$(((DURATION < 240 ? DURATION : 240) / 4))
  while :; do
    for m in 500 normal hang normal; do
      if [ "$m" = normal ]; then sleep "$q"; else sleep $((q * 3 / 2)); fi
      [ -e "$W/stopping" ] && return
      api_mode "$m"
    done
  done
}
api_loop &
PIDS+=($!)
# Resident memory every second.
(while :; do
  p="$(cat "$W/agent.pid" 2>/dev/null)"
  r="$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || true)"
  [ -n "$r" ] && echo "$EPOCHREALTIME $p $r" >>"$W/rss.txt"
  sleep 1
done) &
PIDS+=($!)

wait "$LOAD" || echo "soak: the steady pgbench ended with an error" >&2
wait "$CHURNER" || true
note "load end"
# Let the last statements reach the aggregator, which stays up from here.
touch "$W/aggr.hold"
api_mode normal
sleep 6
touch "$W/stopping"
note "stop"
AGENT_PID="$(cat "$W/agent.pid")"
T0="$EPOCHREALTIME"
kill -INT "$AGENT_PID" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
T1="$EPOCHREALTIME"
kill -0 "$AGENT_PID" 2>/dev/null && { note "agent still running after 10 s"; kill -9 "$AGENT_PID"; }
wait "$SUPERVISOR" 2>/dev/null || true
echo "$T0 $T1" >"$W/stop.txt"
touch "$W/done"
sleep 1
exec 7>&-

tail -c +"$((SERVER_LOG_FROM + 1))" "$W/pg/server.log" >"$W/server.log"
python3 "$ROOT/bench/soak_report.py" --dir "$W" --start "$START" --duration "$DURATION" --max-conn "$MAX_CONN" --host "$HOST_ID"
