#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs its main job on a shipped
# sample capture: every statement of a pgbench run is decoded, digested and
# aggregated into per-query metrics (standalone: no API, no aggregator needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
# A build directory of its own: the test script's build/release keeps its
# tests whichever of the two runs first.
cmake -S . -B build/sample -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF >/dev/null
ninja -C build/sample -j"$(nproc)" bf-pgsql-query bf-query-top
capture=${1:-tests/data/b1-pgbench-simple/capture.pcap}
build/sample/src/main/bf-pgsql-query --dump-file "$capture" --binding 127.0.0.1:54329 \
  --standalone --log-type=stderr

# Then what the agent saw: the capture's top statements by total time, and a
# self-contained HTML report of them with charts.
report=${BF_TOP_REPORT:-build/sample/top-report.html}
echo
build/sample/tools/bf-query-top/bf-query-top "$capture" --binding 127.0.0.1:54329 --html "$report"
echo "HTML report: $(realpath "$report")"
