#!/usr/bin/env python3
"""Writes a capture of PostgreSQL traffic with many distinct statements.

usage: distinct_statements.py OUT.pcap TRUTH.json [--distinct N] [--heavy H]

A few client connections to 127.0.0.1:5432 log in (protocol 3.0, trust) and
run simple queries: N statements that each run once (every one on a table
of its own, so that each has a digest of its own) and H heavy statements
run many times, interleaved. Every answer is CommandComplete and
ReadyForQuery. TRUTH.json has the heavy statements' calls and total time.
"""
import argparse
import json
import struct

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("truth")
ap.add_argument("--distinct", type=int, default=1_000_000)
ap.add_argument("--heavy", type=int, default=60)
ap.add_argument("--connections", type=int, default=8)
args = ap.parse_args()

CLIENT_MAC = b"\x02\x00\x00\x00\x00\x01"
SERVER_MAC = b"\x02\x00\x00\x00\x00\x02"
CLIENT_IP = bytes([127, 0, 0, 1])
SERVER_IP = bytes([127, 0, 0, 1])
SERVER_PORT = 5432

out = open(args.out, "wb", buffering=1 << 22)
out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
now_us = 1_767_000_000 * 1_000_000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def frame(src_port, dst_port, seq, ack, flags, payload, to_server):
    tcp = struct.pack("!HHIIBBHHH", src_port, dst_port, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, CLIENT_IP, SERVER_IP)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = (SERVER_MAC + CLIENT_MAC if to_server else CLIENT_MAC + SERVER_MAC) + b"\x08\x00"
    data = eth + ip + tcp + payload
    out.write(struct.pack("<IIII", now_us // 1_000_000, now_us % 1_000_000, len(data), len(data)))
    out.write(data)


class Conn:
    def __init__(self, port):
        self.port = port
        self.cseq = 1000
        self.sseq = 5000

    def send(self, payload):  # client to server
        frame(self.port, SERVER_PORT, self.cseq, self.sseq, 0x18, payload, True)
        self.cseq += len(payload)

    def answer(self, payload):
        frame(SERVER_PORT, self.port, self.sseq, self.cseq, 0x18, payload, False)
        self.sseq += len(payload)

    def open(self):
        global now_us
        frame(self.port, SERVER_PORT, self.cseq - 1, 0, 0x02, b"", True)
        frame(SERVER_PORT, self.port, self.sseq - 1, self.cseq, 0x12, b"", False)
        frame(self.port, SERVER_PORT, self.cseq, self.sseq, 0x10, b"", True)
        params = b"user\0bench\0database\0benchdb\0application_name\0distinct\0\0"
        self.send(struct.pack("!II", 8 + len(params), 196608) + params)
        now_us += 200
        self.answer(msg(b"R", struct.pack("!I", 0)) + msg(b"K", struct.pack("!II", self.port, 7)) + msg(b"Z", b"I"))


def letters(n):
    """A name without digits (the digest turns digits into placeholders)."""
    out = ""
    while True:
        out = chr(ord("a") + n % 26) + out
        n //= 26
        if n == 0:
            return out


def msg(kind, body):
    return kind + struct.pack("!I", len(body) + 4) + body


COMPLETE = msg(b"C", b"SELECT 1\0") + msg(b"Z", b"I")
conns = [Conn(40000 + i) for i in range(args.connections)]
for c in conns:
    c.open()

heavy_calls = [max(1, 2000 - 20 * h) for h in range(args.heavy)]
total_heavy = sum(heavy_calls)
truth = {"heavy": [], "distinct": args.distinct}
# The heavy statements' calls spread evenly among the one-off ones.
schedule = []
for h, n in enumerate(heavy_calls):
    step = (args.distinct + total_heavy) / n
    schedule += [(int(k * step), h) for k in range(n)]
schedule.sort()
heavy_us = 1000
oneoff_us = 50
at = 0
pos = 0
i = 0
total = args.distinct + total_heavy
while i < total:
    c = conns[i % len(conns)]
    if at < len(schedule) and schedule[at][0] <= i:
        h = schedule[at][1]
        at += 1
        text = b"select * from heavy_%s where id = 5" % letters(h).encode()
        dur = heavy_us
    else:
        text = b"select * from t_%s where x = 1" % letters(pos).encode()
        pos += 1
        dur = oneoff_us
    c.send(msg(b"Q", text + b"\0"))
    now_us += dur
    c.answer(COMPLETE)
    now_us += 5
    i += 1
    if pos >= args.distinct and at >= len(schedule):
        break
for h, n in enumerate(heavy_calls):
    truth["heavy"].append({"text": "select * from heavy_%s where id = 5" % letters(h), "calls": n, "total_us": n * heavy_us})
json.dump(truth, open(args.truth, "w"))
out.close()
