#!/usr/bin/env bash
# CPU per statement of bf-query-events on a TLS capture with its key log,
# side by side with the same traffic in clear text.
#
#   bench/tls/compare.sh
#
# Starts a throw-away PostgreSQL server with ssl = on (as root, user
# postgres), captures SESSIONS (default 40) sessions of REPEAT (default 8000)
# small statements plus a 300-row result each, once over TLS VERSION (default
# 1.3; CIPHERS, an OpenSSL cipher list, picks the TLS 1.2 suite, SUITES13
# the TLS 1.3 one, e.g. TLS_CHACHA20_POLY1305_SHA256) with the client's key
# log and once in clear text, then times the tool on both RUNS (default 5)
# times and prints the user+system CPU per statement of each and their ratio.
# With CALLGRIND=1 it also counts the instructions of one run of each under
# valgrind's callgrind, a figure that a busy machine does not move. The
# captures stay in KEEP (default: removed) for other timers. BUILD (default
# build-bench-tls) is the build directory of bf-query-events.
#
# Typical runs: the default (TLS 1.3 AES-256-GCM with Python's client);
# VERSION=1.2 CIPHERS=ECDHE-ECDSA-AES128-GCM-SHA256;
# SUITES13=TLS_CHACHA20_POLY1305_SHA256.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../tests/support/pg_cluster.sh
source "$ROOT/tests/support/pg_cluster.sh"
BUILD="${BUILD:-$ROOT/build-bench-tls}"
RUNS="${RUNS:-5}"
SESSIONS="${SESSIONS:-40}"
REPEAT="${REPEAT:-8000}"
VERSION="${VERSION:-1.3}"
CIPHERS="${CIPHERS:-}"
SUITES13="${SUITES13:-}"
WORK="${KEEP:-$(mktemp -d /tmp/bf-tls-bench.XXXXXX)}"
mkdir -p "$WORK"
BIN="$(pg_bin_dir)"
PORT="$(free_port)"
DATA="$WORK/pg/data"

cleanup() {
  runuser -u postgres -- "$BIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null 2>&1 || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

pg_cluster_init "$BIN" "$DATA" >/dev/null
openssl req -new -x509 -days 2 -nodes -subj /CN=localhost -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$DATA/server.key" -out "$DATA/server.crt" 2>/dev/null
chown postgres "$DATA/server.key" "$DATA/server.crt" && chmod 600 "$DATA/server.key"
cat >> "$DATA/postgresql.conf" <<CONF
ssl = on
port = $PORT
listen_addresses = '127.0.0.1'
unix_socket_directories = '$WORK/pg'
CONF
echo "host all all 127.0.0.1/32 trust" >> "$DATA/pg_hba.conf"
runuser -u postgres -- "$BIN/pg_ctl" -D "$DATA" -l "$WORK/pg/log" -w start >/dev/null
"$BIN/psql" -h "$WORK/pg" -p "$PORT" -U postgres -qc "CREATE ROLE trustuser LOGIN" -c "CREATE DATABASE corpus OWNER trustuser"

capture() {  # name, client options
  local name=$1
  shift
  tcpdump -i lo -w "$WORK/$name.pcap" -U "tcp port $PORT" 2>/dev/null &
  local dump=$!
  sleep 1
  python3 "$ROOT/tests/support/pg_tls_client.py" "$PORT" "$WORK/$name.keys" --sessions "$SESSIONS" \
    --repeat "$REPEAT" "$@" >/dev/null
  sleep 1
  kill "$dump"
  wait "$dump" || true
}
if [ -n "$SUITES13" ]; then
  # Python's ssl has no call for the TLS 1.3 suites: the client's OpenSSL
  # takes them from a configuration file of its own.
  cat > "$WORK/client-openssl.cnf" <<CNF
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
Ciphersuites = $SUITES13
CNF
  OPENSSL_CONF="$WORK/client-openssl.cnf" capture tls --tls "$VERSION"
else
  capture tls --tls "$VERSION" ${CIPHERS:+--ciphers "$CIPHERS"}
fi
capture plain --plain

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF >/dev/null
ninja -C "$BUILD" bf-query-events >/dev/null
TOOL="$BUILD/tools/bf-query-events/bf-query-events"

cpu() {  # seconds of user+system CPU of one run; arguments: the tool's
  /usr/bin/time -f "%U %S" -o "$WORK/time" "$TOOL" --binding "127.0.0.1:$PORT" "$@" >/dev/null 2>"$WORK/err"
  awk '{print $1 + $2}' "$WORK/time"
}
events() { awk '/^events:/ {print $2}' "$WORK/err"; }

for _ in $(seq "$RUNS"); do
  echo "tls $(cpu --tls-keylog "$WORK/tls.keys" "$WORK/tls.pcap") $(events)"
  echo "plain $(cpu "$WORK/plain.pcap") $(events)"
done | awk '
  { cpu[$1] += $2; n[$1]++; ev[$1] = $3 }
  END {
    for (k in cpu) printf "%-5s events %d  mean CPU %.3f s  %.2f us/statement\n", k, ev[k], cpu[k] / n[k], 1e6 * cpu[k] / n[k] / ev[k]
    printf "ratio tls/plain per statement: %.2f\n", (cpu["tls"] / ev["tls"]) / (cpu["plain"] / ev["plain"])
  }'
if [ "${CALLGRIND:-0}" = 1 ]; then
  instructions() {  # instructions of one run; arguments: the tool's
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$TOOL" --binding "127.0.0.1:$PORT" "$@" 2>&1 >/dev/null |
      awk '/Collected/ {print $NF}'
  }
  tls=$(instructions --tls-keylog "$WORK/tls.keys" "$WORK/tls.pcap")
  plain=$(instructions "$WORK/plain.pcap")
  awk -v t="$tls" -v p="$plain" 'BEGIN { printf "instructions tls %d plain %d ratio %.3f\n", t, p, t / p }'
fi
echo "captures: $WORK/tls.pcap (key log $WORK/tls.keys), $WORK/plain.pcap, port $PORT"
