#!/bin/sh
# Records, with tshark as an independent reader, what the capture tests expect
# from each real capture under tests/data/*/capture.pcap:
#   frames <scenario> <frame count>
#   bytes <scenario> <source endpoint> <destination endpoint> <sum of tcp.len>
# Run once by hand (needs tshark); the tests read the result, expected.txt.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=$(dirname "$here")
out="$here/expected.txt"
tmp="$out.tmp"
: >"$tmp"
for pcap in "$data"/*/capture.pcap; do
  scenario=$(basename "$(dirname "$pcap")")
  frames=$(tshark -n -r "$pcap" -T fields -e frame.number | wc -l)
  echo "frames $scenario $frames" >>"$tmp"
  tshark -n -r "$pcap" -Y tcp -T fields -E separator=' ' \
      -e ip.src -e ipv6.src -e tcp.srcport -e ip.dst -e ipv6.dst -e tcp.dstport -e tcp.len |
    awk -v s="$scenario" '
      # With -T fields an absent field is an empty column; collapse to 5 values.
      { n = split($0, f, " "); if (n != 5) next
        src = f[1]; dst = f[3]
        if (index(src, ":")) src = "[" src "]"
        if (index(dst, ":")) dst = "[" dst "]"
        key = src ":" f[2] " " dst ":" f[4]; sum[key] += f[5] }
      END { for (k in sum) print "bytes", s, k, sum[k] }' | sort >>"$tmp"
done
mv "$tmp" "$out"
echo "wrote $out"
