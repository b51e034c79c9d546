# Shared by the whole-program comparison scripts: sourced, not run.

# make_big_capture OUT COPIES SCENARIO...: concatenates the capture of each
# tests/data/SCENARIO, COPIES times over, each copy shifted by one more hour so
# that connections and seconds never overlap. Needs editcap and mergecap. The
# result keeps the format of its parts, the classic one tcpdump writes (both
# tools would otherwise write pcapng).
make_big_capture() {
  local out=$1 copies=$2
  shift 2
  local root dir parts=() i s part
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  dir="$(dirname "$out")"
  for i in $(seq 1 "$copies"); do
    for s in "$@"; do
      part="$dir/part-$i-$s.pcap"
      editcap -F pcap -t "$((i * 3600))" "$root/tests/data/$s/capture.pcap" "$part"
      parts+=("$part")
    done
  done
  mergecap -F pcap -a -w "$out" "${parts[@]}"
  rm -f "${parts[@]}"
}
