#!/usr/bin/env bash
# bf-query-top on a capture of 1,000,000 distinct statements and 60 heavy
# ones: its peak memory (must stay under 200 MB) and the top 50 statements
# (exact calls and total time, marked complete).
#
# usage: bash bench/top/distinct_memory.sh [BUILD_DIR] [DISTINCT]
set -euo pipefail
build=${1:-build/dev}
distinct=${2:-1000000}
dir=$(mktemp -d /tmp/bf-top-distinct.XXXXXX)
trap 'rm -rf "$dir"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/distinct_statements.py" "$dir/capture.pcap" "$dir/truth.json" --distinct "$distinct"
ls -l "$dir/capture.pcap"
/usr/bin/time -v "$build/tools/bf-query-top/bf-query-top" --binding 127.0.0.1:5432 --top 50 \
  --json "$dir/top.json" "$dir/capture.pcap" >"$dir/table.txt" 2>"$dir/time.txt"
head -3 "$dir/table.txt"
grep -E "Maximum resident|Elapsed" "$dir/time.txt"
python3 - "$dir/truth.json" "$dir/top.json" "$dir/time.txt" <<'PY'
import json, re, sys
truth = json.load(open(sys.argv[1]))
top = json.load(open(sys.argv[2]))
rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(sys.argv[3]).read()).group(1))
ranked = sorted(truth["heavy"], key=lambda h: -h["total_us"])[:50]
got = top["statements"][:50]
bad = 0
for w, g in zip(ranked, got):
    ok = g["example"] == w["text"] and g["calls"] == w["calls"] and abs(g["total_us"] - w["total_us"]) < 1 and g["complete"]
    if not ok:
        bad += 1
        print("MISMATCH", w, {k: g[k] for k in ("example", "calls", "total_us", "complete")})
other = top["other"]
calls = sum(s["calls"] for s in top["statements"]) + (other["calls"] if other else 0)
print("peak RSS %.1f MB; statements kept %d; calls %d of %d; top 50 exact: %s"
      % (rss_kb / 1024, len(top["statements"]), calls, top["calls"], "yes" if bad == 0 else "NO (%d wrong)" % bad))
sys.exit(0 if bad == 0 and rss_kb < 200 * 1024 and calls == top["calls"] else 1)
PY
