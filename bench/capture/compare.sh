#!/bin/sh
# Compares reading a capture file through the capture handle (read + decode of
# every frame, allocation-free loop) with plain `tcpdump -r FILE -w /dev/null`
# on the same file, and prints both side by side with their ratio.
#
#   bench/capture/compare.sh [FILE]
#
# Without FILE a larger capture is made by repeating
# tests/data/b1-pgbench-simple/capture.pcap (REPEAT times, default 40).
# BUILD names the build directory (default build-capture).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-capture}
bench="$build/bench/capture/capture_bench"
[ -x "$bench" ] || { echo "compare.sh: build capture_bench first (ninja -C $build capture_bench)" >&2; exit 2; }
command -v tcpdump >/dev/null || { echo "compare.sh: tcpdump not found" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
if [ $# -ge 1 ]; then
  file=$1
else
  src="$root/tests/data/b1-pgbench-simple/capture.pcap"
  file="$tmp/repeated.pcap"
  # One file header, then the records of the source file REPEAT times.
  { cat "$src"; i=1; while [ "$i" -lt "${REPEAT:-40}" ]; do tail -c +25 "$src"; i=$((i + 1)); done; } >"$file"
fi
size=$(stat -c %s "$file")

BF_CAPTURE_BENCH_FILE="$file" "$bench" --benchmark_filter='BM_ReadFileAllocless' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$tmp/bench.json" 2>/dev/null

python3 - "$tmp/bench.json" "$file" <<'PY'
import json, os, subprocess, sys, time
data = json.load(open(sys.argv[1]))
path = sys.argv[2]
size = os.path.getsize(path)
# tcpdump: best wall time of 5 runs.
tcpdump_s = None
for _ in range(5):
    start = time.perf_counter()
    subprocess.run(["tcpdump", "-r", path, "-w", "/dev/null"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - start
    tcpdump_s = t if tcpdump_s is None else min(tcpdump_s, t)
run = next(b for b in data["benchmarks"] if b.get("aggregate_name") == "median")
unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
ours_s = run["real_time"] * unit
frames = run["frames"]
print(f"file: {path} ({size / 1e6:.1f} MB, {frames:.0f} frames)")
print(f"{'reader':<30}{'seconds':>10}{'frames/s':>14}{'MB/s':>10}")
print(f"{'bf capture (read + decode)':<30}{ours_s:>10.3f}{frames / ours_s:>14.0f}{size / 1e6 / ours_s:>10.1f}")
print(f"{'tcpdump -r FILE -w /dev/null':<30}{tcpdump_s:>10.3f}{frames / tcpdump_s:>14.0f}{size / 1e6 / tcpdump_s:>10.1f}")
print(f"speed ratio (bf / tcpdump): {tcpdump_s / ours_s:.2f}x")
PY
