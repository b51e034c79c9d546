#!/usr/bin/env bash
# Installs the Debian packages the project needs, by purpose:
#   install-deps.sh build   what building the programs and the Debian package needs
#   install-deps.sh run     what running the built programs needs (the package's
#                           dependencies; dpkg and apt install them with the .deb)
#   install-deps.sh test    what the tests, fuzzing and benchmarks need
#   install-deps.sh [all]   all three (the test command's choice)
# Several purposes may be given. Idempotent: packages already present are left
# alone. Run as root on Debian 12.
set -euo pipefail

build=(
  build-essential g++-12 cmake ninja-build pkg-config ccache
  libpcap-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libjemalloc-dev liblzma-dev
  libgoogle-perftools-dev
  # the metrics endpoint's HTTP server
  libmicrohttpd-dev
  # The Debian package: dpkg-shlibdeps (dpkg-dev, file) and the man pages.
  dpkg-dev file help2man
  # TLS probes: libbpf CO-RE, skeletons from bpftool, clang's BPF target.
  libbpf-dev bpftool libelf-dev clang-14 llvm-14
)
run=(
  libpcap0.8 libcurl4 libre2-9 libssl3 zlib1g libjemalloc2 liblzma5 libmicrohttpd12 libgoogle-perftools4
  ca-certificates passwd libc-bin
  libbpf1 libelf1
)
test=(
  clang-14 clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib postgresql-client
  tcpdump tshark python3 python3-psycopg libpg-query-dev
  libcap2-bin iproute2 procps systemd systemd-container
  # HTTP clients of the endpoint tests
  libcpp-httplib-dev
  prometheus curl
  openssl ca-certificates tinyproxy microsocks
  chromium tmux
  google-perftools
  golang-go
  # The TLS probes' and the transaction tests' Java client: pgjdbc and a JDK.
  libpostgresql-jdbc-java openjdk-17-jdk-headless
  # The package's check in the test command.
  lintian man-db
  # The TLS probes' tests: node-pg runs on Node.js (npm below).
  nodejs
)

purposes=("$@")
((${#purposes[@]})) || purposes=(all)
packages=()
for p in "${purposes[@]}"; do
  case $p in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    test) packages+=("${test[@]}") ;;
    all) packages+=("${build[@]}" "${run[@]}" "${test[@]}") ;;
    *) echo "install-deps: unknown purpose $p (build, run, test or all)" >&2; exit 2 ;;
  esac
done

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

# npm for the TLS probe tests' node-pg client: a package of its own in Debian,
# part of nodejs where nodejs comes from elsewhere (which then conflicts with it).
if [[ " ${purposes[*]} " =~ " "(test|all)" " ]] && ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: npm is missing and needs root" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
fi
