#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   bench/fuzz.sh [seconds-per-target]    (default 180; or FUZZ_SECONDS)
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
"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBF_BUILD_FUZZ=ON -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF >/dev/null

status=0
while read -r target corpus; do
  [ -z "$target" ] && continue
  ninja -C "$BUILD" -j"$JOBS" "$target"
  exe="$(find "$BUILD" -type f -name "$target" -perm -u+x | head -n1)"
  work="$BUILD/corpus/$target"
  findings="$BUILD/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== $target for ${SECONDS_PER_TARGET}s"
  if ! "$exe" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$ROOT/$corpus"; then
    echo "!! $target found a problem; see $findings" >&2
    status=1
  fi
done <<< "$TARGETS"
exit $status
