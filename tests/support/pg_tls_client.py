#!/usr/bin/env python3
"""A PostgreSQL client over TLS that writes the session's secrets to an NSS
key log: SSLRequest, then the TLS handshake (Python's ssl, keylog_filename),
then the protocol itself: start-up, simple and extended queries, an error, a
larger result, Terminate.

usage: pg_tls_client.py PORT KEYLOG [--tls 1.2|1.3] [--ciphers LIST]
                        [--direct | --plain] [--app NAME] [--sessions N] [--repeat N]

--direct opens with the ClientHello (ALPN "postgresql") instead of
SSLRequest; --plain sends the same traffic without TLS. Prints the client port of each session; exits non-zero when
the server refuses.
"""

import argparse
import socket
import ssl
import struct
import sys


def msg(t, body):
    return t + struct.pack("!I", len(body) + 4) + body


def cstr(s):
    return s.encode() + b"\0"


def startup(params):
    body = struct.pack("!I", 0x30000) + b"".join(cstr(k) + cstr(v) for k, v in params) + b"\0"
    return struct.pack("!I", len(body) + 4) + body


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("server closed")
        buf += chunk
    return buf


def until_ready(s):
    while True:
        t = read_exact(s, 1)
        body = read_exact(s, struct.unpack("!I", read_exact(s, 4))[0] - 4)
        if t == b"Z":
            return


def session(args, n):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.keylog_filename = args.keylog
    version = ssl.TLSVersion.TLSv1_3 if args.tls == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx.minimum_version = version
    ctx.maximum_version = version
    if args.ciphers:
        ctx.set_ciphers(args.ciphers)
    raw = socket.create_connection(("127.0.0.1", args.port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    print(raw.getsockname()[1], flush=True)
    if args.plain:
        s = raw
    elif args.direct:
        ctx.set_alpn_protocols(["postgresql"])
    else:
        raw.sendall(struct.pack("!II", 8, 80877103))
        if read_exact(raw, 1) != b"S":
            sys.exit("server refused SSL")
    if not args.plain:
        s = ctx.wrap_socket(raw)
    app = args.app + ("-%d" % n if args.sessions > 1 else "")
    s.sendall(startup([("user", "trustuser"), ("database", "corpus"), ("application_name", app)]))
    until_ready(s)
    for sql in ["SELECT %d AS session" % n,
                "SELECT g, repeat('x', 200) FROM generate_series(1, 300) g",
                "SELEC 1",
                "SELECT 1/0"] + ["SELECT %d AS repeated, 'some text'" % i for i in range(args.repeat)]:
        s.sendall(msg(b"Q", cstr(sql)))
        until_ready(s)
    # Extended protocol: unnamed statement with a parameter, then a named one.
    s.sendall(msg(b"P", b"\0" + cstr("SELECT $1::int + 1") + struct.pack("!H", 0)) +
              msg(b"B", b"\0\0" + struct.pack("!HH", 0, 1) + struct.pack("!I", 2) + b"41" + struct.pack("!H", 0)) +
              msg(b"E", b"\0" + struct.pack("!I", 0)) + msg(b"S", b""))
    until_ready(s)
    s.sendall(msg(b"P", cstr("named") + cstr("SELECT count(*) FROM generate_series(1, $1::int)") + struct.pack("!H", 0)) +
              msg(b"S", b""))
    until_ready(s)
    for v in (b"10", b"20"):
        s.sendall(msg(b"B", b"\0" + cstr("named") + struct.pack("!HH", 0, 1) + struct.pack("!I", len(v)) + v +
                      struct.pack("!H", 0)) + msg(b"E", b"\0" + struct.pack("!I", 0)) + msg(b"S", b""))
        until_ready(s)
    s.sendall(msg(b"X", b""))
    if not args.plain:
        try:
            s.unwrap()
        except (ssl.SSLError, OSError):
            pass
    raw.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("keylog")
    ap.add_argument("--tls", default="1.3")
    ap.add_argument("--ciphers", default="")
    ap.add_argument("--direct", action="store_true")
    ap.add_argument("--app", default="tls-py")
    ap.add_argument("--sessions", type=int, default=1)
    ap.add_argument("--plain", action="store_true", help="no TLS: the same traffic in clear text")
    ap.add_argument("--repeat", type=int, default=0, help="more small statements per session")
    args = ap.parse_args()
    for n in range(args.sessions):
        session(args, n)


if __name__ == "__main__":
    main()
