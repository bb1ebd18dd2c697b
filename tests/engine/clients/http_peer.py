#!/usr/bin/env python3
"""A destination web server for the proxy tests (standard library only).

Usage: http_peer.py --records FILE [--tls CERT KEY] [--serve DIR]

Prints "PORT <n>" once it listens on 127.0.0.1. Every request is recorded as one JSON line
{"method", "path", "version", "headers": [[name, value], ...], "body_len", "body_sha256",
"chunked"}; a chunked body is decoded first, so the record shows what the application sent.
Answers (HTTP/1.0, then close): GET /bytes/N -> N bytes of the pattern i % 251; a file of the
--serve folder at the path -> the file; anything else -> "hello <method> <path>", and for a body
"got <len> <sha256>".
"""

import argparse
import hashlib
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading

LOCK = threading.Lock()


def read_chunked(rfile):
    body = b""
    while True:
        size_line = rfile.readline(1024)
        if not size_line:
            raise ValueError("chunked body ended early")
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                pass
            return body
        body += rfile.read(size)
        rfile.readline(16)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    records = None
    serve = None

    def log_message(self, *args):
        pass

    def handle_any(self):
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if chunked:
            body = read_chunked(self.rfile)
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        rec = {"method": self.command, "path": self.path, "version": self.request_version,
               "headers": [[k, v] for k, v in self.headers.items()], "body_len": len(body),
               "body_sha256": hashlib.sha256(body).hexdigest(), "chunked": chunked}
        with LOCK:
            with open(self.records, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec, sort_keys=True) + "\n")
        served = None
        if self.serve:
            candidate = os.path.realpath(os.path.join(self.serve, self.path.lstrip("/")))
            if candidate.startswith(os.path.realpath(self.serve) + os.sep) and \
                    os.path.isfile(candidate):
                served = candidate
        if served:
            with open(served, "rb") as f:
                reply = f.read()
        elif self.path.startswith("/bytes/"):
            n = int(self.path[len("/bytes/"):])
            reply = bytes(i % 251 for i in range(n))
        elif body:
            reply = ("got %d %s" % (len(body), rec["body_sha256"])).encode()
        else:
            reply = ("hello %s %s" % (self.command, self.path)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--serve")
    args = ap.parse_args()
    Handler.records = args.records
    Handler.serve = args.serve
    srv = Server(("127.0.0.1", 0), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*args.tls)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
