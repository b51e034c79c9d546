#!/usr/bin/env bash
# Checks that the libraries under src/ depend on each other one way: a source
# file may include headers of its own library and of the libraries below it
# in the layer order, never of a library above it. Exits non-zero and names
# every offending include otherwise. The same order is in the README.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer order, lowest first.
layers=(common gob log config capture tcp tls probe digest query pgsql transport analytics top exporter api samples peer runtime main)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
for dir in src/*/; do
  lib=$(basename "$dir")
  if [[ -z ${rank[$lib]+x} ]]; then
    echo "check-layers: src/$lib is not in the layer order (scripts/check-layers.sh, README)" >&2
    status=1
    continue
  fi
done

while IFS= read -r line; do
  # line: src/<lib>/<file>:<lineno>:#include "<dep>/<header>"
  file=${line%%:*}
  rest=${line#*:}
  lineno=${rest%%:*}
  lib=${file#src/}
  lib=${lib%%/*}
  inc=${rest#*\"}
  inc=${inc%%\"*}
  dep=${inc%%/*}
  [[ $inc == */* ]] || continue
  [[ -n ${rank[$dep]+x} && -n ${rank[$lib]+x} ]] || continue
  if ((rank[$dep] > rank[$lib])); then
    echo "check-layers: $file:$lineno: $lib includes $inc, but $dep is above $lib in the layer order" >&2
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.h' --include='*.cc' --include='*.def' --include='*.inc')

if ((status == 0)); then
  echo "check-layers: ok (${layers[*]})"
fi
exit $status
