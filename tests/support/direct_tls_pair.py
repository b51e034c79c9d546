#!/usr/bin/env python3
"""Direct TLS as PostgreSQL 17 clients open it (sslnegotiation=direct): the
client sends its ClientHello first, with ALPN "postgresql", no SSLRequest.
A small server speaking the protocol (trust login, each query answered with
one row) and a client, on 127.0.0.1. The client logs its secrets.

usage: direct_tls_pair.py PORT CERT KEY KEYLOG
Prints the client port.
"""

import socket
import ssl
import struct
import sys
import threading

from pg_tls_client import msg, read_exact


def serve(listener, ctx):
    conn, _ = listener.accept()
    s = ctx.wrap_socket(conn, server_side=True)
    assert s.selected_alpn_protocol() == "postgresql"
    n = struct.unpack("!I", read_exact(s, 4))[0]
    read_exact(s, n - 4)  # StartupMessage
    s.sendall(msg(b"R", struct.pack("!I", 0)) + msg(b"S", b"server_version\x0017.2\x00") +
              msg(b"K", struct.pack("!II", 4242, 1)) + msg(b"Z", b"I"))
    while True:
        t = read_exact(s, 1)
        body = read_exact(s, struct.unpack("!I", read_exact(s, 4))[0] - 4)
        if t == b"X":
            break
        if t == b"Q":
            s.sendall(msg(b"T", struct.pack("!H", 1) + b"x\x00" + struct.pack("!IHIhIH", 0, 0, 23, 4, 0xFFFFFFFF, 0)) +
                      msg(b"D", struct.pack("!HI", 1, 1) + b"1") + msg(b"C", b"SELECT 1\x00") + msg(b"Z", b"I"))
    s.close()


def main():
    port, cert, key, keylog = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    sctx.load_cert_chain(cert, key)
    sctx.set_alpn_protocols(["postgresql"])
    listener = socket.create_server(("127.0.0.1", port))
    server = threading.Thread(target=serve, args=(listener, sctx))
    server.start()

    cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    cctx.check_hostname = False
    cctx.verify_mode = ssl.CERT_NONE
    cctx.keylog_filename = keylog
    cctx.set_alpn_protocols(["postgresql"])
    raw = socket.create_connection(("127.0.0.1", port))
    print(raw.getsockname()[1], flush=True)
    c = cctx.wrap_socket(raw)
    body = struct.pack("!I", 0x30000) + b"user\x00alice\x00database\x00shop\x00\x00"
    c.sendall(struct.pack("!I", len(body) + 4) + body)
    for sql in (b"SELECT 1 AS direct", b"SELECT 2 AS direct"):
        while read_exact(c, 1) != b"Z" or read_exact(c, 5)[4:] != b"I":
            pass
        c.sendall(msg(b"Q", sql + b"\x00"))
    while read_exact(c, 1) != b"Z" or read_exact(c, 5)[4:] != b"I":
        pass
    c.sendall(msg(b"X", b""))
    server.join()
    c.close()


if __name__ == "__main__":
    main()
