# Shell helpers, sourced by the scripts that need a throw-away PostgreSQL
# server beside the agent: the server's binaries, a free loopback port, and a
# cluster run as user postgres (the callers run as root).

# The server's bin directory, on standard output; fails when none is installed.
pg_bin_dir() {
  local v
  for v in 15 16 17 14 13; do
    if [[ -x /usr/lib/postgresql/$v/bin/initdb && -x /usr/lib/postgresql/$v/bin/pg_ctl ]]; then
      echo "/usr/lib/postgresql/$v/bin"
      return 0
    fi
  done
  return 1
}

# A TCP port free on 127.0.0.1 now, on standard output.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# pg_cluster_init BIN DATA: a new cluster in DATA, whose parent directory is
# made and handed to postgres (the server's socket and log can go there too).
pg_cluster_init() {
  local parent
  parent=$(dirname "$2")
  mkdir -p "$parent" && chown postgres:postgres "$parent" &&
    runuser -u postgres -- "$1/initdb" -D "$2" -U postgres -A trust -E UTF8 --locale=C
}

# pg_cluster_start BIN DATA LOG [pg_ctl options...]: starts it and waits.
pg_cluster_start() {
  local bin=$1 data=$2 log=$3
  shift 3
  runuser -u postgres -- "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 "$@" start
}

# pg_cluster_stop BIN DATA [MODE]: stops it (mode fast unless given) when it runs.
pg_cluster_stop() {
  [[ -f $2/postmaster.pid ]] || return 0
  runuser -u postgres -- "$1/pg_ctl" -D "$2" -m "${3:-fast}" -w stop
}
