#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the threaded tests
# under ThreadSanitizer. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DBF_BUILD_BENCH=OFF "$@" >/dev/null
  ninja -C "$dir" -j"$jobs"
}

status=0
echo "== build and test (RelWithDebInfo)"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/release --output-on-failure -j"$jobs" || status=1

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DBF_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -LE live || status=1

echo "== threaded tests (ThreadSanitizer)"
# Only the test binaries of the subsystems with threads of their own; tests that
# need a live server or capture rights are left to the runs above.
tsan_targets=(common_test log_test tcp_test analytics_test runtime_test pgsql_test transport_test exporter_test api_test)
cmake -S "$root" -B build/tsan -G Ninja -DBF_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBF_SANITIZE=thread >/dev/null
present=()
all_targets=$(ninja -C build/tsan -t targets all)
for t in "${tsan_targets[@]}"; do
  if grep -q "^$t:" <<<"$all_targets"; then present+=("$t"); fi
done
if ((${#present[@]})); then
  ninja -C build/tsan -j"$jobs" "${present[@]}"
  for t in "${present[@]}"; do
    bin=$(find build/tsan/tests -type f -name "$t" | head -1)
    echo "-- $t"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$bin" --gtest_brief=1 \
      --gtest_filter="${TSAN_GTEST_FILTER:--*Live*}" || status=1
  done
fi

exit $status
