# Sourced by the live benchmarks of this folder: a work directory ($WORK, kept
# with KEEP=1) and a throw-away PostgreSQL server on 127.0.0.1:$PORT ($BIN its
# binaries) initialised for pgbench; the processes whose ids are added to
# PIDS are killed, the server stopped and the directory removed on exit.
#
#   live_server_start NAME [server options...]

# shellcheck source=../../tests/support/pg_cluster.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/pg_cluster.sh"

live_server_start() {
  local name=$1
  shift
  WORK="$(mktemp -d "/tmp/bf-live-$name.XXXXXX")"
  chmod 755 "$WORK"
  BIN="$(pg_bin_dir)"
  PORT="$(free_port)"
  PIDS=()
  trap live_server_cleanup EXIT
  pg_cluster_init "$BIN" "$WORK/pg/data" >/dev/null
  pg_cluster_start "$BIN" "$WORK/pg/data" "$WORK/pg/server.log" \
    -o "-p $PORT -k $WORK/pg -c listen_addresses=127.0.0.1 $*" >/dev/null
  runuser -u postgres -- "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -i -s 1 -q postgres >/dev/null 2>&1
}

live_server_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  pg_cluster_stop "$BIN" "$WORK/pg/data" immediate >/dev/null 2>&1 || true
  if [ -z "${KEEP:-}" ]; then rm -rf "$WORK"; else echo "kept $WORK"; fi
}
