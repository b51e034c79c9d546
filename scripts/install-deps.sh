#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential g++-12 cmake ninja-build pkg-config ccache
  clang-14 clang-format clang-tidy libclang-rt-14-dev
  libpcap-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libjemalloc-dev liblzma-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib postgresql-client
  tcpdump tshark python3 python3-psycopg libpg-query-dev
  libcap2-bin iproute2 procps systemd systemd-container
  dpkg-dev file
  libcpp-httplib-dev prometheus
  # the metrics endpoint's HTTP server
  libmicrohttpd-dev
  openssl ca-certificates tinyproxy microsocks
  chromium tmux
  libgoogle-perftools-dev google-perftools
  golang-go
  # TLS probes: libbpf CO-RE, skeletons from bpftool, clang's BPF target (clang-14 above);
  # their tests drive pgjdbc.
  libbpf-dev bpftool libelf-dev llvm-14 libpostgresql-jdbc-java openjdk-17-jre-headless
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and need root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; answer it ahead of time.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
