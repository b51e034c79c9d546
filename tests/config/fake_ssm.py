#!/usr/bin/env python3
"""A local stand-in for the Systems Manager GetParametersByPath endpoint.

Usage: fake_ssm.py PAGES_JSON
PAGES_JSON maps a path ("/app/") to a list of pages, each a list of
[name, value] pairs. The server checks every request the way the real service
would reject it (target header, content type, body, SigV4 Authorization header
form) and answers HTTP 400 with the reason when a check fails. It prints its
port on the first line of standard output, then serves until killed.
"""
import http.server
import json
import re
import sys

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([A-Za-z0-9]+)/(\d{8})/([a-z0-9-]+)/ssm/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")

PAGES = json.loads(sys.argv[1])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def fail(self, why):
        self.reply(400, {"__type": "FakeCheckFailed", "message": why})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return self.fail("bad X-Amz-Target: %r" % self.headers.get("X-Amz-Target"))
        if self.headers.get("Content-Type") != "application/x-amz-json-1.1":
            return self.fail("bad Content-Type: %r" % self.headers.get("Content-Type"))
        auth = self.headers.get("Authorization", "")
        m = AUTH_RE.match(auth)
        if not m:
            return self.fail("malformed Authorization: %r" % auth)
        if m.group(1) != "AKIDTEST" or m.group(3) != "us-test-1":
            return self.fail("wrong credential scope: %r" % auth)
        signed = m.group(4).split(";")
        if "host" not in signed or "x-amz-date" not in signed:
            return self.fail("host and x-amz-date must be signed: %r" % auth)
        if not self.headers.get("X-Amz-Date"):
            return self.fail("missing X-Amz-Date")
        try:
            req = json.loads(raw)
        except ValueError:
            return self.fail("body is not JSON")
        if req.get("WithDecryption") is not True or req.get("Recursive") is not False:
            return self.fail("WithDecryption must be true and Recursive false: %r" % req)
        path = req.get("Path")
        if path not in PAGES:
            return self.reply(200, {"Parameters": []})
        pages = PAGES[path]
        token = req.get("NextToken")
        index = 0 if token is None else int(token.split("-")[1])
        params = [{"Name": n, "Value": v, "Type": "SecureString", "Version": 1} for n, v in pages[index]]
        out = {"Parameters": params}
        if index + 1 < len(pages):
            out["NextToken"] = "page-%d" % (index + 1)
        self.reply(200, out)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
