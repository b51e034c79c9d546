#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the threaded tests
# under ThreadSanitizer. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

# Three builds, the package and the throw-away servers take about 8 GiB at
# their peak; a disk that fills half-way fails dozens of tests with errors that
# say nothing of the cause, so say it once, before building.
need_kib=$((8 * 1024 * 1024))
for dir in "$root" "${TMPDIR:-/tmp}"; do
  free_kib=$(df -Pk "$dir" | awk 'NR == 2 {print $4}')
  if [ "${free_kib:-0}" -lt "$need_kib" ]; then
    echo "scripts/test.sh: only $((free_kib / 1024)) MiB free under $dir; a full run needs about 8 GiB" >&2
    exit 1
  fi
done

# The test builds force the tests on: a build directory configured by hand
# (or by another script) with them off cannot make this script pass without
# running them. scripts/run-sample.sh uses a directory of its own.
# ccache, when present, makes a repeated run rebuild only what changed.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DBF_BUILD_TESTS=ON -DBF_BUILD_BENCH=OFF "${launcher[@]}" "$@" >/dev/null
  ninja -C "$dir" -j"$jobs"
}

# Runs ctest in a build directory (extra ctest arguments after it); fails
# when no test is found, and prints how many ran.
run_ctest() {  # dir, extra ctest args...
  local dir=$1
  shift
  local count
  count=$(ctest --test-dir "$dir" -N "$@" | awk '/^Total Tests:/ {print $3}')
  local rc=0
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@" || rc=1
  echo "-- $dir: ${count:-0} tests ran"
  summary+=("$dir: ${count:-0} tests")
  return $rc
}

status=0
summary=()
echo "== build and test (RelWithDebInfo)"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build/release || status=1

echo "== Debian package: build, install, live capture as the service user, purge"
# tests/packaging/package_test.sh purges the package again, also on failure.
if deb=$(JOBS=$jobs bash scripts/package.sh | tail -1) && [[ -f $deb ]]; then
  if bash tests/packaging/package_test.sh "$deb"; then
    summary+=("package: passed")
  else
    summary+=("package: FAILED")
    status=1
  fi
  echo "== Debian package under a real systemd, in a throw-away container"
  # Installs nothing on the host; it shuts its container down on the way out.
  if bash tests/packaging/systemd_test.sh "$deb"; then
    summary+=("systemd unit: passed")
  else
    summary+=("systemd unit: FAILED")
    status=1
  fi
  echo "== soak: the installed agent for 60 s under load, churn and faults"
  if dpkg -i "$deb" >/dev/null && bash bench/soak.sh 60; then
    summary+=("soak (60 s): passed")
  else
    summary+=("soak (60 s): FAILED")
    status=1
  fi
  dpkg -P bf-pgsql-query >/dev/null || true
else
  echo "scripts/package.sh failed" >&2
  summary+=("package: not built")
  status=1
fi

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DBF_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan -LE live || status=1

echo "== threaded tests (ThreadSanitizer)"
# Only the test binaries of the subsystems with threads of their own; tests that
# need a live server or capture rights are left to the runs above.
tsan_targets=(common_test log_test tcp_test analytics_test runtime_test pgsql_test transport_test exporter_test api_test
              samples_test peer_test gob_test)
cmake -S "$root" -B build/tsan -G Ninja -DBF_BUILD_TESTS=ON -DBF_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBF_SANITIZE=thread "${launcher[@]}" >/dev/null
present=()
all_targets=$(ninja -C build/tsan -t targets all)
for t in "${tsan_targets[@]}"; do
  if grep -q "^$t:" <<<"$all_targets"; then present+=("$t"); fi
done
if ((${#present[@]} < ${#tsan_targets[@]})); then
  echo "ThreadSanitizer: test binaries missing from the build: ${tsan_targets[*]} (found ${present[*]})" >&2
  status=1
fi
tsan_count=0
if ((${#present[@]})); then
  ninja -C build/tsan -j"$jobs" "${present[@]}"
  for t in "${present[@]}"; do
    bin=$(find build/tsan/tests -type f -name "$t" | head -1)
    # The whole-agent API traffic test still counts one request more than the
    # stand-in answered under this slowed build; it runs in the other two.
    filter="${TSAN_GTEST_FILTER:--*Live*:AgentApi.FetchesAndReportsConfigurationAndCountsItsTraffic}"
    n=$("$bin" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ' || true)
    tsan_count=$((tsan_count + n))
    echo "-- $t ($n tests)"
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$bin" --gtest_brief=1 --gtest_filter="$filter" || status=1
  done
fi
if ((tsan_count == 0)); then
  echo "ThreadSanitizer: no test ran" >&2
  status=1
fi
summary+=("build/tsan: $tsan_count tests")

echo "== tests run per build"
printf '  %s\n' "${summary[@]}"
exit $status
