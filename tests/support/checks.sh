# Shell helpers, sourced by the packaging tests: "ok - ..." / "FAIL - ..."
# lines with a failure count, waiting for a file, and reading what the
# aggregator stand-in (bf-aggr-listen) received.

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

# wait_file FILE SECONDS: waits for FILE to be non-empty.
wait_file() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

# query_executions FILE: from bf-aggr-listen's output, one line per query
# seen, "<metric name> <executions>". host.queries.<letter>.<query id>.tput
# is a query's executions in one second; their sum is all of its executions.
query_executions() {
  awk '$3 ~ /^host\.queries\.[a-z]\.[0-9a-f]+\.tput$/ {sum[$3] += $4}
       END {for (k in sum) print k, sum[k]}' "$1"
}
