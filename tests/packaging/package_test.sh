#!/usr/bin/env bash
# Installs the Debian package, runs the installed agent as the service user
# against a live PostgreSQL 15 on loopback (with and without the capture
# capabilities), then removes and purges the package. Run as root with the
# .deb's path. The package is purged and every process it started is ended on
# the way out, whatever failed.
set -uo pipefail

deb=${1:?usage: package_test.sh PACKAGE.deb}
pkg=bf-pgsql-query
user=bf-pgsql-query
conf=/etc/brackenfold/bf-pgsql-query.conf
unit=/usr/lib/systemd/system/bf-pgsql-query.service
agent=/usr/bin/bf-pgsql-query
programs=(bf-pgsql-query bf-pcap-dump bf-query-events bf-query-top bf-aggr-listen)
source "$(dirname "$0")/../support/pg_cluster.sh"
source "$(dirname "$0")/../support/checks.sh"
pgbin=$(pg_bin_dir) || { echo "package_test: no PostgreSQL server installed" >&2; exit 1; }

need_root_and_file package_test "$deb"
# A package or user already there belongs to someone: do not purge it.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
  echo "package_test: $pkg is already installed; remove it first" >&2
  exit 1
fi
if getent passwd "$user" >/dev/null || getent group "$user" >/dev/null; then
  echo "package_test: user or group $user exists already; remove it first" >&2
  exit 1
fi

work=$(mktemp -d /tmp/bf-package-test.XXXXXX)
chmod 0755 "$work"
pids=()
pgdata=$work/pg/data
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  # userdel refuses a user whose processes are still there.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pg_cluster_stop "$pgbin" "$pgdata" immediate >/dev/null 2>&1
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
    dpkg -P "$pkg" >/dev/null 2>&1 || echo "package_test: could not purge $pkg" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A command prefix that runs the rest as the service user (setpriv execs it:
# a background job's $! is the program's own pid); extra setpriv options
# first, then "--" and the program.
as_service_user=(setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs)
caps_options=(--inh-caps=-all,+net_raw,+net_admin --ambient-caps=-all,+net_raw,+net_admin
              --bounding-set=-all,+net_raw,+net_admin)
no_caps_options=(--inh-caps=-all --ambient-caps=-all --bounding-set=-all)

# ---------------------------------------------------------------------------
echo "== install"
if ! dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
  cat "$work/dpkg-i.log"
  fail "dpkg -i $deb"
  exit 1
fi
ok "dpkg -i installs $(basename "$deb")"

for p in "${programs[@]}"; do
  check "/usr/bin/$p is installed and runs its libraries" \
    bash -c "[[ -x /usr/bin/$p ]] && ! ldd /usr/bin/$p | grep -q 'not found'"
done
check "the unit is installed" test -f "$unit"
check "the config is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' $pkg | grep -q ' $conf '"
# JSON with comments: the agent itself reads it (-version only after the
# config files passed), and says nothing of unknown options.
check "the agent reads the shipped config without a word" \
  bash -c "/usr/bin/bf-pgsql-query -config-file=$conf -version 2>&1 | grep -qx '$pkg version [0-9.]*'"
check "the shipped config is standalone with the endpoint on loopback" \
  bash -c "grep -q '\"standalone\": true' $conf && grep -q '\"metrics-listen\": \"127.0.0.1:' $conf"
check "the package version is the agent's version" \
  test "$(dpkg-query -W -f='${Version}' "$pkg" | cut -d- -f1)" = "$(/usr/bin/bf-pgsql-query -config-file= -version | awk '{print $3}')"
for p in bf-pgsql-query bf-pcap-dump bf-query-events bf-query-top bf-aggr-listen; do
  check "$p --version names the agent's version" \
    bash -c "/usr/bin/$p $([[ $p == bf-pgsql-query ]] && echo -config-file=) --version | grep -qx '$p version [0-9.]*'"
  check "man $p renders" bash -c "MANWIDTH=80 man -P cat $p 2>/dev/null | grep -q '^NAME'"
done
check "man bf-query-top names its options" bash -c "MANWIDTH=80 man -P cat bf-query-top | grep -q -- '--top N'"
# lintian: no error (warnings are shown).
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges is not recommended')
[[ -n $lintian_out ]] && echo "$lintian_out"
check "lintian finds no error in the package" bash -c "! grep -q '^E: ' <<<\"\$1\"" _ "$lintian_out"
check "the config is 0640 root:$user" test "$(stat -c '%a %U %G' "$conf")" = "640 root $user"

passwd_entry=$(getent passwd "$user")
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd_entry"
check "system user $user: no login shell, no home" \
  test "${uid:-1000}" -lt 1000 -a "$home" = /nonexistent -a "$shell" = /usr/sbin/nologin -a ! -e /nonexistent
check "system group $user is the user's group" test "$(getent group "$user" | cut -d: -f3)" = "$gid"
check "the tmpfiles.d entry is installed" test -f /usr/lib/tmpfiles.d/bf-pgsql-query.conf
for dir in /var/log/brackenfold /run/lock/brackenfold; do
  check "$dir exists, writable by $user" "${as_service_user[@]}" -- test -d "$dir" -a -w "$dir"
done
# Other programs' sockets live there: the agent only connects to them.
check "/run/brackenfold exists, root's, open to $user" \
  bash -c "[[ \$(stat -c '%U %a' /run/brackenfold) == 'root 755' ]]"

# systemd-analyze verify reads the unit as systemd would; it needs no running
# systemd, but it does need the binary at ExecStart's path (installed now).
if command -v systemd-analyze >/dev/null; then
  # It warns (and still exits with 0) about unknown keys and bad values.
  if systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 && [[ ! -s $work/verify.log ]]; then
    ok "systemd-analyze verify accepts the unit"
  else
    cat "$work/verify.log"
    fail "systemd-analyze verify $unit"
  fi
else
  echo "skip - systemd-analyze is not installed"
fi

# The token and host id go in the config file, as root (as the README says).
cat >"$conf" <<'EOF'
{
  "api-token": "package-test-token",
  "host-id": 4242,
  "binding": "0:5432"
}
EOF

# ---------------------------------------------------------------------------
echo "== live capture as $user with CAP_NET_RAW and CAP_NET_ADMIN"
pgport=$(free_port)
pg_cluster_init "$pgbin" "$pgdata" >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log"; fail "initdb"; exit 1; }
pg_cluster_start "$pgbin" "$pgdata" "$work/pg/server.log" \
  -o "-p $pgport -c listen_addresses=127.0.0.1 -k $work/pg" >"$work/pg_ctl.log" 2>&1 ||
  { cat "$work/pg_ctl.log" "$work/pg/server.log"; fail "pg_ctl start"; exit 1; }
ok "PostgreSQL 15 listens on 127.0.0.1:$pgport"

/usr/bin/bf-aggr-listen --udp 127.0.0.1:0 --ready-file "$work/aggr.ready" >"$work/received.txt" 2>"$work/aggr.err" &
pids+=($!)
wait_file "$work/aggr.ready" 10 || { fail "bf-aggr-listen did not start: $(cat "$work/aggr.err")"; exit 1; }
aggr_uri=$(tr -d ' \n' <"$work/aggr.ready")

# Logs go to the packaged log directory, the lock to the packaged lock
# directory: both as the service user. The token and host id come from the
# config file. No dry run: that would mute the aggregator too; the API is a
# closed local port, and no peer agent listens.
"${as_service_user[@]}" "${caps_options[@]}" -- "$agent" --capture-device=lo --binding="127.0.0.1:$pgport" \
  --fetch-config=false --api-uri=http://127.0.0.1:9/api --aggr-uri="$aggr_uri" --aggr-bin-proto=false \
  >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
pids+=("$agent_pid")
agent_log=/var/log/brackenfold/bf-pgsql-query_4242.log

# The capture filter is applied once the capture handle is open.
for ((i = 0; i < 200; i++)); do
  grep -q "Applying filter" "$agent_log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Applying filter" "$agent_log" 2>/dev/null; then
  cat "$work/agent.err" "$agent_log" 2>/dev/null
  fail "the agent did not open its capture"
  exit 1
fi
ok "the agent opened its capture on lo"
status=$(cat "/proc/$agent_pid/status")
check "the agent runs as $user" test "$(awk '/^Uid:/ {print $3}' <<<"$status")" = "$uid"
# CAP_NET_ADMIN is bit 12, CAP_NET_RAW bit 13.
check "it holds exactly CAP_NET_RAW and CAP_NET_ADMIN (effective, bounding)" \
  test "$(awk '/^CapEff:/ {print $2}' <<<"$status") $(awk '/^CapBnd:/ {print $2}' <<<"$status")" = \
  "0000000000003000 0000000000003000"

runs=37
for ((i = 0; i < runs; i++)); do echo "SELECT 4242 AS package_test;"; done |
  runuser -u postgres -- "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres \
    -d postgres >"$work/psql.out" 2>&1
check "psql ran the statement $runs times" test "$(grep -c '^4242$' "$work/psql.out")" = "$runs"
sleep 3  # the per-second metrics of the last statements

kill -INT "$agent_pid"
agent_rc=124
for ((i = 0; i < 100; i++)); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    wait "$agent_pid"
    agent_rc=$?
    break
  fi
  sleep 0.1
done
check "SIGINT stops the agent with status 0 within 10 s (status $agent_rc)" test "$agent_rc" = 0
check "its log file is in /var/log/brackenfold, owned by $user" test "$(stat -c %U "$agent_log" 2>/dev/null)" = "$user"

tput=$(query_executions "$work/received.txt")
echo "   executions received per query: ${tput:-none}"
check "the aggregator received the $runs executions of the statement, and nothing else" \
  test "$(awk '{print $2}' <<<"$tput")" = "$runs"
if ((failures)); then
  echo "-- agent stderr:"; cat "$work/agent.err"
  echo "-- agent log:"; cat "$agent_log" 2>/dev/null
  echo "-- received by the aggregator (first lines):"; head -20 "$work/received.txt"
fi

# ---------------------------------------------------------------------------
echo "== no capture without the capabilities"
"${as_service_user[@]}" "${no_caps_options[@]}" -- "$agent" --capture-device=lo --binding="127.0.0.1:$pgport" \
  --fetch-config=false --dry-run >"$work/nocaps.out" 2>"$work/nocaps.err"
nocaps_rc=$?
check "as $user without capabilities the agent exits with 9 (status $nocaps_rc)" test "$nocaps_rc" = 9
check "and says \"need to run as root / elevated admin\"" grep -q "need to run as root / elevated admin" "$work/nocaps.err"

pg_cluster_stop "$pgbin" "$pgdata" >/dev/null 2>&1

# ---------------------------------------------------------------------------
echo "== remove"
dpkg -r "$pkg" >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
for p in "${programs[@]}"; do
  check "dpkg -r removes /usr/bin/$p" test ! -e "/usr/bin/$p"
done
check "dpkg -r removes the unit" test ! -e "$unit"
check "dpkg -r removes the tmpfiles.d entry" test ! -e /usr/lib/tmpfiles.d/bf-pgsql-query.conf
check "dpkg -r keeps the edited config" grep -q package-test-token "$conf"
check "dpkg -r leaves the package in config-files state" \
  test "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = "deinstall ok config-files"

echo "== purge"
dpkg -P "$pkg" >"$work/dpkg-p.log" 2>&1 || { cat "$work/dpkg-p.log"; fail "dpkg -P"; }
check "dpkg -P: dpkg -s no longer knows the package" bash -c "! dpkg -s $pkg >/dev/null 2>&1"
check "dpkg -P: dpkg -L lists nothing" bash -c "! dpkg -L $pkg >/dev/null 2>&1"
check "dpkg -P removes the config" test ! -e "$conf"
check "dpkg -P removes the user" bash -c "! getent passwd $user"
check "dpkg -P removes the group" bash -c "! getent group $user"
check "dpkg -P removes the agent's logs" bash -c "! compgen -G '/var/log/brackenfold/bf-pgsql-query_*' >/dev/null"
check "dpkg -P removes the agent's lock files" bash -c "! compgen -G '/run/lock/brackenfold/bf-pgsql-query_*' >/dev/null"
check "no enablement link is left" bash -c "! compgen -G '/etc/systemd/system/*/bf-pgsql-query.service' >/dev/null"
for dir in /etc/brackenfold /var/log/brackenfold /run/brackenfold /run/lock/brackenfold; do
  # Shared with other agents: gone unless something else put files there.
  check "$dir is gone or holds only other programs' files" \
    bash -c "[[ ! -e $dir ]] || [[ -n \$(ls -A $dir) ]]"
done

echo "== package test: $failures failure(s)"
((failures == 0))
