# Shell helpers, sourced by the packaging tests: "ok - ..." / "FAIL - ..."
# lines with a failure count, the root and package check, waiting for a
# command or a file, and reading what the aggregator stand-in
# (bf-aggr-listen) received.

failures=0
ok() { echo "ok - $*"; }
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
check() {  # description, command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# need_root_and_file NAME FILE: ends the test NAME (status 1) unless it runs
# as root and FILE (the package under test) exists.
need_root_and_file() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$1: needs root" >&2
    exit 1
  fi
  if [[ ! -f $2 ]]; then
    echo "$1: no such package: $2" >&2
    exit 1
  fi
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds,
# for at most SECONDS.
wait_until() {
  local i n=$(($1 * 10))
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# wait_file FILE SECONDS: waits for FILE to be non-empty.
wait_file() { wait_until "$2" test -s "$1"; }

# query_executions FILE: from bf-aggr-listen's output, one line per query
# seen, "<metric name> <executions>". host.queries.<letter>.<query id>.tput
# is a query's executions in one second; their sum is all of its executions.
query_executions() {
  awk '$3 ~ /^host\.queries\.[a-z]\.[0-9a-f]+\.tput$/ {sum[$3] += $4}
       END {for (k in sum) print k, sum[k]}' "$1"
}
