#!/usr/bin/env bash
# Runs the packaged unit under a real systemd: boots systemd as PID 1 of a
# throw-away container (systemd-nspawn on an overlay whose lower layer is the
# host's root, so the container has the host's packages and writes go to a
# tmpfs), installs the Debian package in it and checks what only the service
# manager does: the exit statuses that stop the restarts, the user,
# capabilities and sandbox it applies, the directories it makes, a restart
# after a crash, and a stop by SIGINT. Run as root with the .deb's path; the
# container shares the host's network, so the test's servers listen on free
# loopback ports. Nothing is installed on the host; the container is shut
# down and everything unmounted on the way out, whatever failed.
set -uo pipefail

deb=${1:?usage: systemd_test.sh PACKAGE.deb}
here=$(cd "$(dirname "$0")" && pwd)
support=$here/../support
source "$support/checks.sh"
source "$support/pg_cluster.sh"

pkg=bf-pgsql-query
unit=bf-pgsql-query.service
user=bf-pgsql-query
conf=/etc/brackenfold/bf-pgsql-query.conf
host_id=4343
# The unit's RestartSec and the agent's shutdown event.
restart_sec=5
stopped_event="stopped: signal received (interrupt)"

need_root_and_file systemd_test "$deb"
for t in systemd-nspawn nsenter systemd-id128 openssl python3; do
  command -v "$t" >/dev/null || { echo "systemd_test: missing $t (apt-get install systemd-container)" >&2; exit 1; }
done
pg_bin_dir >/dev/null || { echo "systemd_test: no PostgreSQL server installed" >&2; exit 1; }

machine=bf-systemd-test-$$
scratch=$(mktemp -d /var/tmp/bf-systemd-test.XXXXXX)
layers=$scratch/layers  # a tmpfs: the overlay's upper and work directories
root=$scratch/root      # the container's root
cgroups=()
nspawn_pid=
leader=  # the container's PID 1, as the host sees it

prom_pid=
cleanup() {
  local i c
  [[ -n $prom_pid ]] && kill "$prom_pid" 2>/dev/null
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks nspawn for an orderly shutdown of the container's systemd.
    kill -TERM "$nspawn_pid"
    for ((i = 0; i < 300; i++)); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "systemd_test: the container did not shut down in 30 s; killing it" >&2
      [[ -n $leader ]] && kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$root" && { umount "$root" || umount -l "$root"; }
  mountpoint -q "$layers" && { umount "$layers" || umount -l "$layers"; }
  # The cgroups nspawn made below ours, and ours.
  for c in "${cgroups[@]}"; do
    find "$c" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  # nspawn leaves its propagation directory when /run is no tmpfs.
  rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a command in the container, as root.
in_ct() { nsenter --target "$leader" --all -- "$@"; }
# in_ct_server NAME OUT ERR PROGRAM ARGS...: a server in the container, as a
# transient unit NAME of the container's systemd, with its output in files
# of the container. (A child of nsenter would be stopped by the container's
# shutdown together with nsenter, which nothing outside then continues: a
# zombie that holds the shutdown up.)
in_ct_server() {
  local name=$1 out=$2 err=$3
  shift 3
  in_ct systemd-run --quiet --unit="$name" -p UMask=0000 -p StandardOutput="file:$out" -p StandardError="file:$err" \
    "$@"
}
unit_prop() { in_ct systemctl show -p "$1" --value "$unit"; }
dump_unit() {
  in_ct systemctl status --no-pager "$unit"
  in_ct journalctl --no-pager -u "$unit" | tail -40
}

# ---------------------------------------------------------------------------
echo "== boot systemd in a container"
mkdir -p "$layers" "$root"
mount -t tmpfs -o mode=0755,size=4g "$machine-layers" "$layers" &&
  mkdir "$layers/upper" "$layers/work" &&
  mount -t overlay "$machine" -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root" ||
  { fail "overlay of / on $root"; exit 1; }
# The host's own services (its PostgreSQL, its timers) stay off: they would
# share the host's ports. The container gets an identity of its own.
rm -f "$root"/etc/systemd/system/*.wants/*
systemd-id128 new >"$root/etc/machine-id"
# A copy of the host's package, if the host has one, is purged in the
# container: the install below is a fresh one.
host_copy=
if chroot "$root" dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv not-installed; then
  host_copy=1
fi

# Without systemd on the host, nspawn neither registers the machine nor asks
# for a scope (--register=no --keep-unit); it makes its cgroups below its own,
# so it gets a cgroup of its own in each hierarchy that systemd would manage.
if [[ $(cat /proc/1/comm) != systemd ]]; then
  for c in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [[ -f $c/cgroup.procs ]] || continue
    mkdir "$c/$machine" && cgroups+=("$c/$machine")
  done
fi
(
  for c in "${cgroups[@]}"; do echo "$BASHPID" >"$c/cgroup.procs"; done
  exec systemd-nspawn --quiet --directory="$root" --machine="$machine" --boot --register=no --keep-unit \
    --link-journal=no --console=pipe --capability=CAP_NET_ADMIN
) </dev/null >"$scratch/nspawn.log" 2>&1 &
nspawn_pid=$!

for ((i = 0; i < 300; i++)); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  for p in $(ps -o pid= --ppid "$nspawn_pid"); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == systemd ]] && leader=$p
  done
  [[ -n $leader ]] && break
  sleep 0.1
done
if [[ -z $leader ]]; then
  cat "$scratch/nspawn.log"
  fail "systemd-nspawn booted systemd"
  exit 1
fi
# `is-system-running --wait` gives up at once while PID 1 has not made its
# bus socket yet, so first wait until the manager answers at all (any state
# word), then wait for the boot to finish.
bus_answers() {
  local s
  s=$(nsenter --target "$leader" --all -- systemctl is-system-running 2>&1) || true
  [[ $s =~ ^(initializing|starting|running|degraded|maintenance|stopping|offline)$ ]]
}
wait_until 60 bus_answers || true
state=$(timeout 60 nsenter --target "$leader" --all -- systemctl is-system-running --wait 2>&1)
if [[ $state == running || $state == degraded ]]; then
  ok "systemd $(in_ct systemctl --version | awk 'NR == 1 {print $2}') runs as PID 1 of container $machine ($state)"
else
  cat "$scratch/nspawn.log"
  fail "the container's systemd did not finish booting: ${state:-no answer}"
  exit 1
fi
[[ $state == degraded ]] && in_ct systemctl --failed --no-pager
# nspawn keeps CAP_NET_ADMIN from a container on the host's network unless
# told: without it in the container's bounding set the unit could not grant it.
check "the container's bounding set holds CAP_NET_RAW and CAP_NET_ADMIN" \
  bash -c "(( 0x\$(nsenter -t $leader -a awk '/^CapBnd:/ {print \$2}' /proc/1/status) & 0x3000 == 0x3000 ))"

# The test's files in the container: outside /tmp, /home and /root, which
# the unit hides from the agent.
ctw=/srv/$machine
w=$root$ctw
mkdir -p "$w"
chmod 0755 "$w"
cp "$deb" "$w/$pkg.deb"
cp "$support/pg_cluster.sh" "$support/api_standin.py" "$w/"

# ---------------------------------------------------------------------------
echo "== install in the container"
if [[ -n $host_copy ]]; then
  in_ct dpkg -P "$pkg" >"$scratch/dpkg-pre.log" 2>&1 || { cat "$scratch/dpkg-pre.log"; fail "purge the host's copy"; exit 1; }
fi
if ! in_ct dpkg -i "$ctw/$pkg.deb" >"$scratch/dpkg-i.log" 2>&1; then
  cat "$scratch/dpkg-i.log"
  fail "dpkg -i in the container"
  exit 1
fi
ok "dpkg -i installs $(basename "$deb") in the container"
# The admin enables it: "systemctl enable --now" (the standalone case below).
check "a fresh install leaves the unit disabled" test "$(in_ct systemctl is-enabled "$unit")" = disabled
check "and does not start it" test "$(unit_prop ActiveState)" = inactive
in_ct systemd-analyze verify "$unit" >"$scratch/verify.log" 2>&1
verify_rc=$?
if ((verify_rc == 0)) && [[ ! -s $scratch/verify.log ]]; then
  ok "systemd-analyze verify accepts the unit, with the package's binaries installed"
else
  cat "$scratch/verify.log"
  fail "systemd-analyze verify $unit (status $verify_rc)"
fi
uid=$(in_ct id -u "$user")

# ---------------------------------------------------------------------------
echo "== start-up errors: which exit statuses systemd restarts"
# Each case: a config file, a drop-in or none, the exit status and log text
# expected, and whether systemd is to start the agent again after RestartSec.
# All are the service mode (the shipped config is standalone: see below). The
# unit leaves 3 (no token), 7 (no API to fetch the configuration from at
# start) and 9 (no capture rights) alone; any other status is restarted, such
# as that of a missing host id, which the agent shares with its other fatal
# errors.
dropin_dir=$root/etc/systemd/system/$unit.d
mkdir -p "$dropin_dir"
cp "$root$conf" "$scratch/shipped.conf"
# The API is a closed local port: none of these may get as far as calling it.
local_api='"api-uri": "http://127.0.0.1:9/api", "fetch-config": false'
with_token='{"api-token": "systemd-test-token", "host-id": '$host_id', "binding": "0:5432", '$local_api'}'
no_token='{"api-token": "", "host-id": '$host_id', "binding": "0:5432", '$local_api'}'
no_caps='[Service]\nAmbientCapabilities=\n'
no_host_id='{"api-token": "systemd-test-token", "binding": "0:5432", '$local_api'}'
# The configuration fetch goes to the closed port: no API reachable.
no_api='{"api-token": "systemd-test-token", "host-id": '$host_id', "binding": "0:5432", "api-uri": "http://127.0.0.1:9/api"}'
startup_cases=(
  "no host id|$no_host_id||1|host-id flag required.|restart"
  "no token|$no_token||3|api-token flag required.|none"
  "no API reachable|$no_api||7|failed to get config from the API:|none"
  "no capture rights|$with_token|$no_caps|9|need to run as root / elevated admin|none"
)
for c in "${startup_cases[@]}"; do
  IFS='|' read -r name config dropin want_status want_text want_restart <<<"$c"
  echo "$config" >"$root$conf"
  rm -f "$dropin_dir"/*.conf
  [[ -n $dropin ]] && printf '%b' "$dropin" >"$dropin_dir/case.conf"
  in_ct systemctl daemon-reload
  in_ct systemctl reset-failed "$unit" 2>/dev/null
  since=$(in_ct date '+%Y-%m-%d %H:%M:%S')
  in_ct systemctl start "$unit"
  # Long enough for a restart to have happened.
  sleep $((restart_sec + 2))
  status=$(unit_prop ExecMainStatus)
  restarts=$(unit_prop NRestarts)
  active=$(unit_prop ActiveState)
  journal=$(in_ct journalctl --no-pager -u "$unit" --since "$since" -o cat)
  check "$name: the agent exits with $want_status (status $status)" test "$status" = "$want_status"
  check "$name: and logs \"$want_text\"" grep -qF -- "$want_text" <<<"$journal"
  if [[ $want_restart == none ]]; then
    check "$name: no restart, the unit ends failed (restarts $restarts, $active)" \
      test "$restarts" = 0 -a "$active" = failed
  else
    check "$name: systemd starts it again after ${restart_sec} s (restarts $restarts)" test "$restarts" -ge 1
  fi
  in_ct systemctl stop "$unit"
done
rm -f "$dropin_dir"/*.conf
in_ct systemctl reset-failed "$unit" 2>/dev/null

# ---------------------------------------------------------------------------
echo "== configured: PostgreSQL, the API stand-in and the aggregator in the container"
pgport=$(free_port)
pgbin=$(in_ct bash -c "source $ctw/pg_cluster.sh && pg_bin_dir")
in_ct bash -c "source $ctw/pg_cluster.sh && pg_cluster_init $pgbin $ctw/pg/data" >"$scratch/initdb.log" 2>&1 ||
  { cat "$scratch/initdb.log"; fail "initdb"; exit 1; }
in_ct bash -c "source $ctw/pg_cluster.sh && pg_cluster_start $pgbin $ctw/pg/data $ctw/pg/server.log \
  -o '-p $pgport -c listen_addresses=127.0.0.1 -k $ctw/pg'" >"$scratch/pg_ctl.log" 2>&1 ||
  { cat "$scratch/pg_ctl.log" "$w/pg/server.log"; fail "pg_ctl start"; exit 1; }
ok "PostgreSQL listens on 127.0.0.1:$pgport in the container"

# ---------------------------------------------------------------------------
echo "== standalone: the shipped config, systemctl enable --now, a real Prometheus"
# The package as shipped, with only the binding pointed at the test's server
# (a variable wins over the file). No API, no aggregator.
cp "$scratch/shipped.conf" "$root$conf"
printf '[Service]\nEnvironment=BF_BINDING=127.0.0.1:%s\n' "$pgport" >"$dropin_dir/standalone.conf"
in_ct systemctl daemon-reload
endpoint=$(python3 -c "import json, re, sys; print(json.loads(re.sub(r'(?m)^\\s*//.*$', '', open(sys.argv[1]).read()))['metrics-listen'])" "$scratch/shipped.conf")
check "the shipped config serves metrics on loopback ($endpoint)" test "${endpoint%%:*}" = 127.0.0.1
restarts_before=$(unit_prop NRestarts)
in_ct systemctl enable --now "$unit" >"$scratch/enable.log" 2>&1 || { cat "$scratch/enable.log"; fail "systemctl enable --now"; }
check "systemctl enable --now: the unit is enabled" test "$(in_ct systemctl is-enabled "$unit")" = enabled
scrape() { curl -sf --max-time 2 "http://$endpoint/metrics" -o "$1"; }
if wait_until 20 scrape "$scratch/scrape1.txt"; then
  ok "the endpoint answers at http://$endpoint/metrics"
else
  dump_unit
  fail "no answer at http://$endpoint/metrics"
fi
check "the landing page links to /metrics" bash -c "curl -sf http://$endpoint/ | grep -q 'href=\"/metrics\"'"
check "still running, never restarted (restarts $restarts_before -> $(unit_prop NRestarts))" \
  test "$(unit_prop ActiveState) $(unit_prop NRestarts)" = "active $restarts_before"
standalone_log=/var/log/brackenfold/bf-pgsql-query_0.log
check "no API call of any kind: the log never mentions the API" bash -c "! grep -qiw 'api' '$root$standalone_log'"
check "the missing aggregator is said once" test "$(grep -c 'no aggregator configured' "$root$standalone_log")" = 1
check "bf_pgsql_query_build_info names the package's version" \
  grep -q "^bf_pgsql_query_build_info{version=\"$(dpkg-deb -f "$deb" Version | cut -d- -f1)\"" "$scratch/scrape1.txt"

# A real Prometheus on the host (the container shares its network), scraping
# every second.
prom_port=$(free_port)
mkdir -p "$scratch/prom"
cat >"$scratch/prom/prometheus.yml" <<PROM
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: bf-pgsql-query
    static_configs:
      - targets: ['$endpoint']
PROM
prometheus --config.file="$scratch/prom/prometheus.yml" --storage.tsdb.path="$scratch/prom/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$scratch/prom/log" 2>&1 &
prom_pid=$!
promql() {  # query: the result vector as "labels value" lines
  curl -sf --max-time 5 "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    python3 2>/dev/null -c 'import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    print(json.dumps(r["metric"], sort_keys=True), r["value"][1])'
}
target_up() { [[ $(promql 'up{job="bf-pgsql-query"}' | awk '{print $NF}') == 1 ]]; }
if wait_until 30 target_up; then
  ok "Prometheus scrapes the agent (up == 1)"
else
  cat "$scratch/prom/log" | tail -20
  fail "Prometheus did not scrape http://$endpoint/metrics"
fi
# The most run statement takes the most time too (300 x 20 ms against 2 x 3 s).
psql_ct() { in_ct runuser -u postgres -- "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres -d postgres; }
for ((i = 0; i < 2; i++)); do echo "SELECT pg_sleep(3) AS long_sleep;"; done | psql_ct >"$scratch/sleep.out" 2>&1 &
sleeper=$!
for ((i = 0; i < 300; i++)); do echo "SELECT pg_sleep(0.02) AS busy;"; done | psql_ct >"$scratch/busy.out" 2>&1
for ((i = 0; i < 20; i++)); do echo "SELECT 4343 AS rare;"; done | psql_ct >"$scratch/rare.out" 2>&1
wait "$sleeper"
sleep 3
scrape "$scratch/scrape2.txt"
check "promtool check metrics accepts a scrape" bash -c "promtool check metrics <'$scratch/scrape2.txt'"
top=$(promql 'topk(1, sum by (query_id) (rate(bf_pgsql_query_statement_seconds_total[1m])))')
top_id=$(sed -n 's/.*"query_id": "\([^"]*\)".*/\1/p' <<<"$top")
top_digest=$(promql "bf_pgsql_query_statement_digest_info{query_id=\"$top_id\"}")
echo "   top statement by rate(seconds_total[1m]): $top_id $top_digest"
check "the top statement by time is the one run most (busy)" grep -q 'busy' <<<"$top_digest"
sleep_id=$(promql 'bf_pgsql_query_statement_digest_info' | grep long_sleep | sed -n 's/.*"query_id": "\([^"]*\)".*/\1/p')
p99=$(promql "histogram_quantile(0.99, sum by (le) (rate(bf_pgsql_query_statement_duration_seconds_bucket{query_id=\"$sleep_id\"}[1m])))" | awk '{print $NF}')
echo "   p99 of the 3 s pg_sleep: $p99 s"
check "histogram_quantile(0.99) of a 3 s pg_sleep reads between 2.5 and 60 s" \
  awk -v q="${p99:-0}" 'BEGIN {exit !(q >= 2.5 && q <= 60)}'
kill "$prom_pid" 2>/dev/null
wait "$prom_pid" 2>/dev/null
in_ct systemctl disable --now "$unit" >/dev/null 2>&1
check "systemctl stop: the standalone agent ends cleanly ($(unit_prop Result), status $(unit_prop ExecMainStatus))" \
  test "$(unit_prop Result) $(unit_prop ExecMainStatus)" = "success 0"
rm -f "$dropin_dir/standalone.conf"
if ((failures)); then
  dump_unit
  echo "-- agent log (last lines):"; tail -30 "$root$standalone_log"
fi

(
  cd "$w" || exit 1
  ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=systemd test authority' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    openssl req $ec -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
    printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
) >"$scratch/openssl.log" 2>&1 || { cat "$scratch/openssl.log"; fail "test certificates"; exit 1; }
chmod 0644 "$w/ca.pem"
cfg_path=/api/v2/hosts/$host_id/agents/$pkg/config
printf '[{"prefix":"%s","body":"{}"}]' "$cfg_path" >"$w/api-script.json"
in_ct_server bf-test-api "$ctw/api.out" "$ctw/api.err" /usr/bin/python3 "$ctw/api_standin.py" --hosts 127.0.0.1 \
  --cert "$ctw/server.pem" --key "$ctw/server.key" --log "$ctw/api.jsonl" --script "$ctw/api-script.json" \
  --port-file "$ctw/api.port"
wait_file "$w/api.port" 10 || { cat "$w/api.err"; fail "the API stand-in did not start"; exit 1; }

# The aggregator at the agent's default address, below the root-owned run
# directory that the unit shows the agent read-only; its socket is open to
# every user (UMask=0000).
aggr_sock=/run/brackenfold/bf-aggregator/ipc.gob
received=$w/received.txt
in_ct install -d -m 0755 "$(dirname "$aggr_sock")"
in_ct_server bf-test-aggr "$ctw/received.txt" "$ctw/aggr.err" /usr/bin/bf-aggr-listen --unix "$aggr_sock"
wait_until 10 in_ct test -S "$aggr_sock" || { cat "$w/aggr.err"; fail "bf-aggr-listen did not start"; exit 1; }

cat >"$root$conf" <<EOF
{
  "api-token": "systemd-test-token",
  "host-id": $host_id,
  "binding": "127.0.0.1:$pgport",
  "capture-device": "lo",
  "api-uri": "https://127.0.0.1:$(cat "$w/api.port")/api"
}
EOF
# The agent trusts the stand-in's authority through OpenSSL's variable.
printf '[Service]\nEnvironment=SSL_CERT_FILE=%s\n' "$ctw/ca.pem" >"$dropin_dir/test-ca.conf"
in_ct systemctl daemon-reload
agent_log=/var/log/brackenfold/bf-pgsql-query_$host_id.log

# Waits for the agent to have opened its capture: the line after the
# capture handle is open, as often as $1 agents have started.
capture_opened() {
  [[ $(grep -c "Applying filter" "$root$agent_log" 2>/dev/null) -ge $1 ]]
}

echo "== systemctl start"
in_ct systemctl start "$unit" || fail "systemctl start $unit"
if ! wait_until 20 capture_opened 1; then
  dump_unit
  cat "$root$agent_log" 2>/dev/null
  fail "the agent did not open its capture under systemd"
  exit 1
fi
ok "the agent opened its capture on lo"
main_pid=$(unit_prop MainPID)
status=$(in_ct cat "/proc/$main_pid/status")
field() { awk -v k="$1:" '$1 == k {print $2}' <<<"$status"; }
check "the main process runs as $user (uid $(field Uid))" test "$(field Uid)" = "$uid"
# CAP_NET_ADMIN is bit 12, CAP_NET_RAW bit 13.
for set in CapAmb CapEff CapPrm CapBnd; do
  check "$set is exactly CAP_NET_RAW|CAP_NET_ADMIN ($(field "$set"))" test "$(field "$set")" = 0000000000003000
done
check "NoNewPrivs is set" test "$(field NoNewPrivs)" = 1
for dir in /run/lock/brackenfold /var/log/brackenfold; do
  check "$dir exists, owned by $user" test "$(in_ct stat -c '%U %G' "$dir")" = "$user $user"
done
check "the log file $agent_log is the service user's" test "$(in_ct stat -c %U "$agent_log")" = "$user"
# The sandbox, as the agent sees it: ProtectSystem=strict, ProtectHome,
# PrivateTmp.
in_agent() { in_ct nsenter --target "$main_pid" --mount -- "$@"; }
mount_mode() { in_agent findmnt -n -o OPTIONS --target "$1" | cut -d, -f1; }
check "the agent sees /usr and /etc read-only" test "$(mount_mode /usr) $(mount_mode /etc)" = "ro ro"
check "and its log and lock directories writable" \
  test "$(mount_mode /var/log/brackenfold) $(mount_mode /run/lock/brackenfold)" = "rw rw"
in_ct touch "/tmp/$machine.mark" "/root/$machine.mark"
check "and neither the host's /tmp nor /root" \
  bash -c "! nsenter -t $leader -a nsenter -t $main_pid -m ls /tmp/$machine.mark /root/$machine.mark 2>/dev/null"

runs=29
for ((i = 0; i < runs; i++)); do echo "SELECT 4343 AS systemd_test;"; done |
  in_ct runuser -u postgres -- "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres \
    -d postgres >"$scratch/psql.out" 2>&1
check "psql ran the statement $runs times" test "$(grep -c '^4343$' "$scratch/psql.out")" = "$runs"
# The per-second metrics of the last statements.
counted() { [[ $(query_executions "$received" | awk '{print $2}') == "$runs" ]]; }
wait_until 10 counted
tput=$(query_executions "$received")
echo "   executions received per query: ${tput:-none}"
check "the aggregator received the $runs executions through its socket, and nothing else" counted

# ---------------------------------------------------------------------------
echo "== kill -9: systemd starts the agent again"
restarts_before=$(unit_prop NRestarts)
killed_at=$EPOCHREALTIME
in_ct kill -KILL "$main_pid"
new_main() {
  local p
  p=$(unit_prop MainPID)
  [[ $p != 0 && $p != "$main_pid" && $(unit_prop ActiveState) == active ]]
}
if wait_until 30 new_main; then
  restarted_at=$EPOCHREALTIME
  delay=$(awk -v a="$killed_at" -v b="$restarted_at" 'BEGIN {printf "%.1f", b - a}')
  new_pid=$(unit_prop MainPID)
  ok "a new main process $new_pid after ${delay} s"
  check "not before RestartSec=$restart_sec, nor much later" \
    awk -v d="$delay" -v r="$restart_sec" 'BEGIN {exit !(d >= r && d < r + 3)}'
  check "NRestarts went up by one ($restarts_before -> $(unit_prop NRestarts))" \
    test "$(unit_prop NRestarts)" = $((restarts_before + 1))
  # The killed agent's lock file is still there; the new one must start anyway.
  check "the new agent opens its capture again" wait_until 20 capture_opened 2
else
  dump_unit
  fail "no new main process within 30 s of kill -9"
fi

# ---------------------------------------------------------------------------
echo "== upgrade: the admin's enablement and config stay, a running agent restarts"
in_ct systemctl enable "$unit" >/dev/null 2>&1
before_pid=$(unit_prop MainPID)
if in_ct dpkg -i "$ctw/$pkg.deb" >"$scratch/dpkg-u.log" 2>&1; then
  ok "dpkg -i of the package over itself"
else
  cat "$scratch/dpkg-u.log"
  fail "dpkg -i over the installed package"
fi
check "the unit is still enabled" test "$(in_ct systemctl is-enabled "$unit")" = enabled
check "the edited config is kept" grep -q systemd-test-token "$root$conf"
restarted() {
  local p
  p=$(unit_prop MainPID)
  [[ $p != 0 && $p != "$before_pid" && $(unit_prop ActiveState) == active ]]
}
wait_until 20 restarted
check "the running agent was restarted (main process $before_pid -> $(unit_prop MainPID))" restarted
check "and opens its capture again" wait_until 20 capture_opened 3

# ---------------------------------------------------------------------------
echo "== systemctl stop"
stop_from=$EPOCHREALTIME
in_ct systemctl stop "$unit"
stop_to=$EPOCHREALTIME
took=$(awk -v a="$stop_from" -v b="$stop_to" 'BEGIN {printf "%.2f", b - a}')
check "systemctl stop returns within 6 s (${took} s)" awk -v t="$took" 'BEGIN {exit !(t < 6)}'
check "the shutdown event \"... $stopped_event\" reached the API" grep -qF "$stopped_event" "$w/api.jsonl"
check "the unit ends inactive, not failed ($(unit_prop ActiveState), $(unit_prop Result), status $(unit_prop ExecMainStatus))" \
  test "$(unit_prop ActiveState) $(unit_prop Result) $(unit_prop ExecMainStatus)" = "inactive success 0"
check "the agent logged its exit on SIGINT" grep -q "exiting on interrupt" "$root$agent_log"
if ((failures)); then
  dump_unit
  echo "-- agent log (last lines):"; tail -30 "$root$agent_log"
fi

# ---------------------------------------------------------------------------
echo "== purge in the container"
rm -rf "$dropin_dir"
in_ct systemctl stop bf-test-api bf-test-aggr
in_ct bash -c "source $ctw/pg_cluster.sh && pg_cluster_stop $pgbin $ctw/pg/data" >/dev/null 2>&1
in_ct dpkg -P "$pkg" >"$scratch/dpkg-p.log" 2>&1 || { cat "$scratch/dpkg-p.log"; fail "dpkg -P in the container"; }
check "systemd no longer knows the unit" test "$(unit_prop LoadState)" = not-found
check "no enablement link is left" bash -c "! compgen -G '$root/etc/systemd/system/*/$unit' >/dev/null"
check "no user $user is left" bash -c "! nsenter -t $leader -a getent passwd $user >/dev/null"
check "no group $user is left" bash -c "! nsenter -t $leader -a getent group $user >/dev/null"

echo "== systemd test: $failures failure(s)"
((failures == 0))
