#!/usr/bin/env python3
"""A stand-in for the service's REST API, speaking HTTPS.

It listens on one port at every address given, records each request as one
JSON line (arrival time, method, path, query, headers, body un-gzipped, peer address) and
answers from a script file read at every request: a JSON list of rules
{"prefix": "/api/v2/...", "method": "POST", "status": 200, "body": "...",
"headers": {...}, "delay": seconds, "repeat": n (the body n times over),
"gzip": true (the body sent gzip-compressed), "drip": seconds (the answer
written one byte at a time, this long apart)}; the first rule whose prefix starts the
path (and whose method matches, when given) answers, else 200 with no body.
"""
import argparse
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = raw
        if self.headers.get("Content-Encoding") == "gzip" and raw:
            body = gzip.decompress(raw)
        path, _, query = self.path.partition("?")
        record = {
            "time": time.time(),
            "method": self.command,
            "path": path,
            "query": query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "raw_length": len(raw),
            "peer": self.client_address[0],
            "peer_port": self.client_address[1],
            "local": self.server.server_address[0],
        }
        with lock:
            with open(self.server.args.log, "a") as f:
                f.write(json.dumps(record) + "\n")
        rule = {}
        try:
            with open(self.server.args.script) as f:
                for r in json.load(f):
                    if path.startswith(r.get("prefix", "")) and r.get("method", self.command) == self.command:
                        rule = r
                        break
        except (OSError, ValueError, TypeError):
            pass
        if rule.get("delay"):
            time.sleep(rule["delay"])
        status = rule.get("status", 200)
        payload = rule.get("body", "").encode() * int(rule.get("repeat", 1))
        if rule.get("gzip"):
            payload = gzip.compress(payload)
        self.send_response(status)
        if rule.get("gzip"):
            self.send_header("Content-Encoding", "gzip")
        for k, v in rule.get("headers", {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            if rule.get("drip"):
                for i in range(len(payload)):
                    self.wfile.write(payload[i:i + 1])
                    self.wfile.flush()
                    time.sleep(rule["drip"])
            else:
                self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hosts", default="127.0.0.1")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    port = 0
    servers = []
    for host in args.hosts.split(","):
        srv = ThreadingHTTPServer((host, port), Handler)
        srv.daemon_threads = True
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        srv.args = args
        port = srv.server_address[1]
        servers.append(srv)
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
