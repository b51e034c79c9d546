#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   bench/fuzz.sh [seconds-per-target]    (default 180; or FUZZ_SECONDS)
# With FUZZ_PARALLEL=1 the targets run at the same time, one core each, each
# writing its output to build-fuzz/logs/<target>.log.
# Each line of TARGETS is "<target> <seed corpus dir relative to the repo>".
# Findings (crash-*, leak-*, timeout-*) land in build-fuzz/findings/<target>/.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${1:-${FUZZ_SECONDS:-180}}"
JOBS="${FUZZ_JOBS:-2}"

TARGETS="
digest_fuzz bench/digest/corpus
pgsql_fuzz bench/pgsql/fuzz_seeds
capture_fuzz_pkt bench/capture/fuzz_pkt_seeds
gob_fuzz bench/gob/fuzz_seeds
tcp_fuzz_reassembly bench/tcp/fuzz_reassembly_seeds
exporter_http_fuzz bench/exporter/http_fuzz_seeds
tls_fuzz_records bench/tls/fuzz_seeds
"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBF_BUILD_FUZZ=ON -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF >/dev/null

PARALLEL="${FUZZ_PARALLEL:-0}"
mkdir -p "$BUILD/logs"

run_target() {  # target, seed corpus
  local target=$1 corpus=$2
  local exe work findings
  exe="$(find "$BUILD" -type f -name "$target" -perm -u+x | head -n1)"
  work="$BUILD/corpus/$target"
  findings="$BUILD/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== $target for ${SECONDS_PER_TARGET}s"
  if ! "$exe" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$ROOT/$corpus"; then
    echo "!! $target found a problem; see $findings" >&2
    return 1
  fi
}

status=0
pids=()
names=()
while read -r target corpus; do
  [ -z "$target" ] && continue
  ninja -C "$BUILD" -j"$JOBS" "$target"
  if [ "$PARALLEL" = 1 ]; then
    run_target "$target" "$corpus" > "$BUILD/logs/$target.log" 2>&1 &
    pids+=($!)
    names+=("$target")
  else
    run_target "$target" "$corpus" || status=1
  fi
done <<< "$TARGETS"
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "== ${names[$i]}: no finding ($BUILD/logs/${names[$i]}.log)"
  else
    echo "!! ${names[$i]} found a problem; see $BUILD/findings/${names[$i]} and $BUILD/logs/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
