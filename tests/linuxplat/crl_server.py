#!/usr/bin/env python3
"""CRL server of the Linux platform's tests, asked as an HTTP proxy on 127.0.0.1.

Answers "GET http://crl.kestrova.test/<name>" with the file <name> of --dir (404 when missing),
and 502 for any other host (an unreachable distribution point); while a file <name>.stall exists
in --dir, a request for <name> gets no answer at all (for two minutes).
Writes its port and a line break to --port-file once it listens; logs each request's URL to --log,
one per line.
"""
import argparse
import http.server
import os
import socketserver
import time
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            with open(args.log, "a") as log:
                log.write(self.path + "\n")
            if url.hostname != "crl.kestrova.test":
                self.send_error(502)
                return
            path = os.path.join(args.dir, os.path.basename(url.path))
            if os.path.exists(path + ".stall"):
                time.sleep(120)
                return
            if not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/pkix-crl")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    srv = Server(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.server_address[1])
    os.rename(tmp, args.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
