#!/usr/bin/env python3
"""Writes streams.txt: the client and server byte streams of every TCP
connection in the scenario captures, as extracted by tshark, reduced to
length and SHA-256 per direction.

Run from this directory: ./make-expected.py > streams.txt
Needs tshark; the tests only read the result.

A connection ends at its first FIN or RST: whatever either side sends after
it is not part of the connection's streams (the sniffer stops tracking the
client there), so those frames are left out before tshark follows the
streams.

Line format: <scenario> <client endpoint> <request bytes> <request sha256>
<response bytes> <response sha256>, in tshark's stream order.
"""
import hashlib
import subprocess
import sys
import tempfile
from pathlib import Path

SERVER_PORT = 54329
SCENARIOS = ["a-psql-simple", "b1-pgbench-simple", "b2-pgbench-extended",
             "b3-pgbench-prepared", "d-auth-cancel", "e-ssl"]


def tshark(*args):
    return subprocess.run(["tshark", *args], check=True, capture_output=True, text=True).stdout


def main():
    data = Path(__file__).resolve().parent.parent
    for scenario in SCENARIOS:
        pcap = str(data / scenario / "capture.pcap")
        ended = set()
        late = []
        for row in tshark("-r", pcap, "-T", "fields", "-e", "frame.number", "-e", "tcp.stream",
                          "-e", "tcp.flags.fin", "-e", "tcp.flags.reset").splitlines():
            frame, stream, fin, rst = row.split("\t")
            if stream in ended:
                late.append(frame)
            if fin in ("1", "True") or rst in ("1", "True"):
                ended.add(stream)
        if late:
            trimmed = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False).name
            tshark("-r", pcap, "-Y", "!(frame.number in {%s})" % ",".join(late), "-w", trimmed)
            pcap = trimmed
        streams = sorted({int(s) for s in tshark("-r", pcap, "-T", "fields", "-e", "tcp.stream").split()})
        for n in streams:
            out = tshark("-r", pcap, "-q", "-z", f"follow,tcp,raw,{n}")
            nodes = {}
            chunks = {0: [], 1: []}
            for line in out.splitlines():
                if line.startswith("Node 0: "):
                    nodes[0] = line[8:].strip()
                elif line.startswith("Node 1: "):
                    nodes[1] = line[8:].strip()
                elif line.startswith("\t") and len(nodes) == 2:
                    chunks[1].append(bytes.fromhex(line.strip()))
                elif line and not line.startswith("=") and len(nodes) == 2 and all(
                        c in "0123456789abcdef" for c in line):
                    chunks[0].append(bytes.fromhex(line))
            client = 0 if not nodes[0].endswith(f":{SERVER_PORT}") else 1
            req = b"".join(chunks[client])
            resp = b"".join(chunks[1 - client])
            print(scenario, nodes[client], len(req), hashlib.sha256(req).hexdigest(),
                  len(resp), hashlib.sha256(resp).hexdigest())


if __name__ == "__main__":
    sys.exit(main())
