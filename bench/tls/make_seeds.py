#!/usr/bin/env python3
"""Makes seeds for tls_fuzz_records from a capture of PostgreSQL over TLS and
its key log: one seed per connection, the key log lines of that connection's
client random, then its TCP payloads in capture order (SSLRequest and the
server's 'S' left out), cut after --max-bytes.

usage: make_seeds.py CAPTURE.pcap KEYLOG SERVER_PORT OUT_DIR [--max-bytes N]
Classic capture files of Ethernet or Linux cooked frames, IPv4.
"""

import argparse
import os
import struct


def frames(path):
    with open(path, "rb") as f:
        head = f.read(24)
        magic = struct.unpack("<I", head[:4])[0]
        e = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        link = struct.unpack(e + "I", head[20:24])[0]
        while True:
            h = f.read(16)
            if len(h) < 16:
                return
            _, _, incl, _ = struct.unpack(e + "IIII", h)
            yield link, f.read(incl)


def tcp_payloads(path, port):
    for link, fr in frames(path):
        off = {1: 14, 113: 16, 276: 20}.get(link)
        if off is None or len(fr) < off + 20 or fr[off] >> 4 != 4:
            continue
        ihl = (fr[off] & 15) * 4
        total = struct.unpack("!H", fr[off + 2:off + 4])[0]
        if fr[off + 9] != 6:
            continue
        t = off + ihl
        sport, dport = struct.unpack("!HH", fr[t:t + 4])
        doff = (fr[t + 12] >> 4) * 4
        data = fr[t + doff:off + total]
        if not data:
            continue
        if dport == port:
            yield sport, True, data
        elif sport == port:
            yield dport, False, data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pcap")
    ap.add_argument("keylog")
    ap.add_argument("port", type=int)
    ap.add_argument("out")
    ap.add_argument("--max-bytes", type=int, default=12000)
    a = ap.parse_args()
    keylines = [l for l in open(a.keylog).read().splitlines() if l and not l.startswith("#")]
    conns = {}
    for client, from_client, data in tcp_payloads(a.pcap, a.port):
        conns.setdefault(client, []).append((from_client, data))
    os.makedirs(a.out, exist_ok=True)
    for client, chunks in conns.items():
        chunks = [c for c in chunks if c[1] not in (struct.pack("!II", 8, 80877103), b"S")]
        hello = next((d for fc, d in chunks if fc and d[:1] == b"\x16"), None)
        if hello is None:
            continue
        random = hello[11:43].hex()
        keys = "\n".join(l for l in keylines if l.split(" ")[1].lower() == random) + "\n"
        body, used = b"", 0
        for from_client, data in chunks:
            if used + len(data) > a.max_bytes:
                break
            body += bytes([1 if from_client else 0]) + struct.pack("!H", len(data)) + data
            used += len(data)
        with open(os.path.join(a.out, "conn-%d" % client), "wb") as f:
            f.write(keys.encode() + b"\0" + body)


if __name__ == "__main__":
    main()
