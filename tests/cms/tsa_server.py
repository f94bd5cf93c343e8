#!/usr/bin/env python3
"""A loopback RFC 3161 timestamp server for the tests: `openssl ts -reply` behind http.server.

Usage: tsa_server.py PKIDIR PORTFILE. Listens on 127.0.0.1 on a free port, writes the port to
PORTFILE, and exits after 10 minutes without a request. The path picks the behaviour:
  /ok        a granted reply           /sha1only  the TSA allows only SHA-1 (status 2)
  /imprint   a token over other data   /nonce     a token with another nonce
  /nononce   a token without a nonce   /nocert    a token without the TSA's certificate
  /mods      status 1 (granted with modifications)
  /notoken   a granted reply without a token
  /big       200 with a body over 1 MiB   /error500  500 with a long body
  /auth      401 unless Basic auth "tsa:s3cr3t" is sent, then as /ok
"""
import base64
import fcntl
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

PKI = sys.argv[1]
last = [time.time()]


def der_len(b, i):
    n = b[i]
    if n < 0x80:
        return n, i + 1
    k = n & 0x7F
    return int.from_bytes(b[i + 1:i + 1 + k], "big"), i + 1 + k


def digest_of(req):
    """The hashedMessage of our TimeStampReq (the first OCTET STRING)."""
    i = req.index(b"\x60\x86\x48\x01\x65\x03\x04\x02\x01") + 9
    n, j = der_len(req, i + 1)
    return req[j:j + n]


def reply(cfg, query):
    with tempfile.TemporaryDirectory() as d:
        q = os.path.join(d, "q.tsq")
        r = os.path.join(d, "r.tsr")
        with open(q, "wb") as f:
            f.write(query)
        # openssl rewrites the TSA's serial file in the shared PKI folder: one reply at a time,
        # across every server of every test program.
        with open(os.path.join(PKI, "tsa.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(PKI, cfg), "-queryfile", q, "-out", r],
                           check=True, capture_output=True)
        with open(r, "rb") as f:
            return f.read()


def query(digest, nonce=True):
    args = ["openssl", "ts", "-query", "-sha256", "-digest", digest.hex(), "-cert"]
    if not nonce:
        args.append("-no_nonce")
    return subprocess.run(args, check=True, capture_output=True).stdout


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/timestamp-reply"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        last[0] = time.time()
        req = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        mode = self.path.strip("/")
        if self.headers.get("Content-Type") != "application/timestamp-query":
            return self.send(415, b"bad content type", "text/plain")
        if mode == "auth":
            want = "Basic " + base64.b64encode("tsa:s3cr3t".encode()).decode()
            if self.headers.get("Authorization") != want:
                return self.send(401, b"unauthorized", "text/plain")
            mode = "ok"
        if mode == "ok":
            body = reply("tsa-ok.cnf", req)
        elif mode == "sha1only":
            body = reply("tsa-sha1only.cnf", req)
        elif mode == "imprint":
            body = reply("tsa-ok.cnf", query(bytes(32)))
        elif mode == "nonce":
            body = reply("tsa-ok.cnf", query(digest_of(req)))
        elif mode == "nononce":
            body = reply("tsa-ok.cnf", query(digest_of(req), nonce=False))
        elif mode == "nocert":
            body = reply("tsa-ok.cnf", req[:-1] + b"\x00")
        elif mode == "mods":
            body = bytearray(reply("tsa-ok.cnf", req))
            i = body.index(b"\x30\x03\x02\x01\x00")
            body[i + 4] = 1
            body = bytes(body)
        elif mode == "notoken":
            body = b"\x30\x05\x30\x03\x02\x01\x00"
        elif mode == "big":
            body = reply("tsa-ok.cnf", req)
            body = body + bytes(1100000)
            # an outer length that claims the whole padded body
            body = b"\x30\x83" + (len(body)).to_bytes(3, "big") + body
        elif mode == "error500":
            return self.send(500, b"x" * 200000, "text/plain")
        else:
            return self.send(404, b"no such mode", "text/plain")
        self.send(200, body)


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(tmp, sys.argv[2])

    def idle():
        while time.time() - last[0] < 600:
            time.sleep(1)
        srv.shutdown()

    threading.Thread(target=idle, daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
