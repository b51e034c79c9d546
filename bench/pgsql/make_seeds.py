#!/usr/bin/env python3
"""Writes the fuzzer's seed inputs: short real-looking conversations."""
import os, struct, sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "fuzz_seeds")
os.makedirs(out, exist_ok=True)

def msg(t, body=b""):
    return t + struct.pack(">I", len(body) + 4) + body

def cstr(s):
    return s.encode() + b"\0"

def startup(version=0x30000, **kw):
    body = struct.pack(">I", version) + b"".join(cstr(k) + cstr(v) for k, v in kw.items()) + b"\0"
    return struct.pack(">I", len(body) + 4) + body

def records(*parts):
    data = b""
    for d, payload in parts:
        for i in range(0, len(payload), 200):
            chunk = payload[i:i + 200]
            data += bytes([d, len(chunk)]) + chunk
    return data

login = [(0, struct.pack(">II", 8, 80877103)), (1, b"N"), (0, startup(user="u", database="d")),
         (1, msg(b"R", struct.pack(">I", 5) + b"salt")), (0, msg(b"p", cstr("md5x"))),
         (1, msg(b"R", struct.pack(">I", 0)) + msg(b"S", cstr("server_version") + cstr("15.4")) +
          msg(b"K", struct.pack(">II", 42, 7)) + msg(b"Z", b"I"))]
select = [(0, msg(b"Q", cstr("SELECT 1; SELECT 2"))),
          (1, msg(b"T", struct.pack(">H", 1) + cstr("a") + b"\0" * 18) + msg(b"D", struct.pack(">HI", 1, 1) + b"1") +
           msg(b"C", cstr("SELECT 1")) + msg(b"E", b"SERROR\0C42601\0Mbad\0\0") + msg(b"Z", b"I"))]
bind = msg(b"B", cstr("") + cstr("s1") + struct.pack(">HHH", 1, 1, 1) + struct.pack(">I", 4) + b"\0\0\0\x2a" + struct.pack(">H", 0))
ext = [(0, msg(b"P", cstr("s1") + cstr("SELECT $1") + struct.pack(">HI", 1, 23)) + bind +
        msg(b"E", cstr("") + struct.pack(">I", 0)) + msg(b"S")),
       (1, msg(b"1") + msg(b"2") + msg(b"C", cstr("SELECT 1")) + msg(b"s") + msg(b"Z", b"I"))]
copy = [(0, msg(b"Q", cstr("COPY t FROM STDIN"))), (1, msg(b"G", b"\0\0\0")),
        (0, msg(b"d", b"1\n") + msg(b"c")), (1, msg(b"C", cstr("COPY 1")) + msg(b"Z", b"I"))]
fn = [(0, msg(b"F", struct.pack(">IHHIIH", 1598, 0, 1, 4, 5, 0))), (1, msg(b"V", struct.pack(">II", 4, 1)) + msg(b"Z", b"I"))]
notify = [(0, msg(b"Q", cstr("NOTIFY c, 'x'"))),
          (1, msg(b"C", cstr("NOTIFY")) + msg(b"A", struct.pack(">I", 9) + cstr("c") + cstr("x")) + msg(b"Z", b"I"))]
ssl = [(0, struct.pack(">II", 8, 80877103)), (1, b"S"), (0, b"\x16\x03\x01\x00\x05hello")]
gss = [(0, struct.pack(">II", 8, 80877104)), (1, b"G"), (0, startup(user="u", database="d"))]
# Protocol 3.2: NegotiateProtocolVersion from a 3.0 server, a 32-byte cancel key,
# and a GSSENCRequest refused first.
proto32 = [(0, struct.pack(">II", 8, 80877104)), (1, b"N"),
           (0, startup(0x30002, user="u", database="d", **{"_pq_.x": "1"})),
           (1, msg(b"v", struct.pack(">II", 0x30000, 1) + cstr("_pq_.x")) + msg(b"R", struct.pack(">I", 0)) +
            msg(b"K", struct.pack(">I", 42) + b"k" * 32) + msg(b"Z", b"I")),
           (0, struct.pack(">III", 48, 80877102, 42) + b"k" * 36)]

for name, parts in {"select": login + select, "extended": login + ext, "copy": login + copy, "function": login + fn,
                    "notify": login + notify, "ssl": ssl, "gss": gss, "proto32": proto32 + select}.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(records(*parts))
