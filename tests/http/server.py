#!/usr/bin/env python3
"""Test server for the HTTP transport: one plain and one TLS listener on 127.0.0.1.

Writes "<http port> <https port>" to --port-file once both listen. Paths:
  /echo            answers with the request: method, path, headers, body length and SHA-256,
                   and the client's port (to see connections reused)
  /bytes?n=N       N bytes of "x" (with Content-Length; &chunked=1 without)
  /slow?ms=M       waits M ms, then answers "slow"
  /drip?ms=M       sends headers and a first byte at once, the rest after M ms
  /redirect        302 to /echo
  /status?code=C   answers with status C and a short body
"""
import argparse
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.command, self.path))

    def read_body(self):
        h = hashlib.sha256()

        # Exactly `left` bytes into the digest.
        def take(left, what):
            while left:
                part = self.rfile.read(min(left, 1 << 20))
                if not part:
                    raise ConnectionError(what)
                h.update(part)
                left -= len(part)

        n = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                take(size, "short chunk")
                n += size
                self.rfile.readline()
        else:
            n = int(self.headers.get("Content-Length", "0"))
            take(n, "short body")
        return n, h.hexdigest()

    def send(self, code, body, ctype="text/plain", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        n, digest = self.read_body()
        if url.path == "/echo":
            out = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "length": n,
                "sha256": digest,
                "peer": self.client_address[1],
            }
            self.send(200, json.dumps(out).encode(), "application/json")
        elif url.path == "/bytes":
            size = int(q.get("n", "0"))
            if q.get("chunked"):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                left = size
                while left:
                    k = min(left, 65536)
                    self.wfile.write(b"%x\r\n" % k + b"x" * k + b"\r\n")
                    left -= k
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send(200, b"x" * size)
        elif url.path == "/slow":
            time.sleep(int(q.get("ms", "1000")) / 1000)
            self.send(200, b"slow")
        elif url.path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"a")
            self.wfile.flush()
            time.sleep(int(q.get("ms", "1000")) / 1000)
            self.wfile.write(b"b")
        elif url.path == "/short":
            # Announces more than it sends, then closes the connection.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 400)
            self.wfile.flush()
            self.close_connection = True
        elif url.path == "/redirect":
            self.send(302, b"moved", extra=[("Location", "/echo")])
        elif url.path == "/status":
            self.send(int(q.get("code", "200")), b"status body")
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up on purpose (cancel, limits) are expected


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()

    plain = Server(("127.0.0.1", 0), Handler)
    tls = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    # The handshake runs in the handler's thread, so a stalled client never blocks accepting.
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    for s in (plain, tls):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (plain.server_address[1], tls.server_address[1]))
    os.replace(tmp, args.port_file)
    # Ends when the test kills it, or after half an hour (longer than any test program runs, even
    # under wine on a loaded machine) should a test die first.
    time.sleep(1800)


if __name__ == "__main__":
    main()
