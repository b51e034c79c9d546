#!/usr/bin/env bash
# Start-up time and peak memory of the capture filter for 1, 100, 1000 and
# 3000 binds and VLAN levels 0 to 100. Usage: filter_startup.sh BUILD_DIR
set -euo pipefail
bin=${1:-build/release}/bench/tcp/filter_startup
for binds in 1 100 1000 3000; do
  for vlan in 0 1 10 100; do
    "$bin" "$binds" "$vlan"
  done
done
