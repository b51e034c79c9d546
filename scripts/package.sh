#!/usr/bin/env bash
# Builds the Debian package of the agent (CPack's DEB generator) in
# build/package, with the tests and benchmarks off, and prints the path of
# the .deb as its last line. Run as root on Debian 12 (it installs the build
# dependencies first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
dir=${BF_PACKAGE_BUILD_DIR:-build/package}

bash scripts/install-deps.sh build >&2

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBF_BUILD_TESTS=OFF -DBF_BUILD_BENCH=OFF \
  "${launcher[@]}" >&2
ninja -C "$dir" -j"$jobs" >&2
# A package left from an earlier version would be taken for this one.
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >&2)
debs=("$dir"/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "package: expected one .deb in $dir, found: ${debs[*]}" >&2
  exit 1
fi
realpath "${debs[0]}"
