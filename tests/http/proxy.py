#!/usr/bin/env python3
"""A small forward proxy for the transport tests: CONNECT tunnels and absolute-form requests.

Writes its port to --port-file and appends each request line (and whether it carried
Proxy-Authorization, and its value) to --log.
"""
import argparse
import os
import socket
import threading
import time
import urllib.parse


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, log):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            conn.close()
            return
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    auth = ""
    host = ""
    kept = []
    for line in lines[1:]:
        name = line.split(":", 1)[0].strip().lower()
        if name == "host":
            host = line.split(":", 1)[1].strip()
        if name == "proxy-authorization":
            auth = line.split(":", 1)[1].strip()
        elif name not in ("proxy-connection", "connection"):
            kept.append(line)
    with open(log, "a") as f:
        f.write("%s %s auth=%s\n" % (method, target, auth))
    if method == "CONNECT":
        host, port = target.rsplit(":", 1)
        up = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            up.sendall(rest)
    else:
        # wine's WinHTTP sends the origin form to a proxy: the Host header names the server.
        u = urllib.parse.urlsplit(target if "://" in target else "http://" + host + target)
        up = socket.create_connection((u.hostname, u.port or 80))
        path = u.path or "/"
        if u.query:
            path += "?" + u.query
        # One request per connection, so that every request passes through here.
        kept.append("Connection: close")
        up.sendall(("%s %s %s\r\n" % (method, path, version)).encode("latin-1") +
                   "\r\n".join(kept).encode("latin-1") + b"\r\n\r\n" + rest)
    threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
    pipe(conn, up)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % ls.getsockname()[1])
    os.replace(tmp, args.port_file)

    def accept():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=serve, args=(c, args.log), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    time.sleep(1800)  # as the server: the test kills it


if __name__ == "__main__":
    main()
