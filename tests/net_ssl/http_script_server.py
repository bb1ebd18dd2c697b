#!/usr/bin/env python3
"""Scripted HTTP server for the HTTP client tests (standard library only).

Usage: http_script_server.py <port>
Each path plays one behaviour; the last request's head and body are echoed by /last.
"""
import http.server
import socketserver
import sys
import time

BIG = 20 * 1000 * 1000
last = {"head": b"", "body": b""}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def _record(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        last["head"] = (self.requestline + "\r\n" + str(self.headers)).encode()
        last["body"] = body
        return body

    def do_POST(self):
        self.do_GET()

    def do_GET(self):
        path = self.path
        body = self._record() if path != "/last" else b""
        if path == "/hello":
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        elif path == "/lower":
            self._raw(b"HTTP/1.1 200 OK\r\ncontent-length: 6\r\nconnection: close\r\n\r\nlower!")
        elif path == "/early":
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..")
        elif path == "/chunks":
            # The head and the body arrive in small pieces, split inside lines and the CRLFs.
            data = b"HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz"
            for i in range(0, len(data), 7):
                self._raw(data[i:i + 7])
                time.sleep(0.002)
        elif path == "/big":
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
            chunk = b"x" * 65536
            sent = 0
            while sent < BIG:
                n = min(len(chunk), BIG - sent)
                self.wfile.write(chunk[:n])
                sent += n
            self.wfile.flush()
        elif path == "/big16":
            n = 16 * 1024 * 1024
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
            self.wfile.write(bytes(range(256)) * (n // 256))
            self.wfile.flush()
        elif path == "/nolength":
            self._raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end")
        elif path == "/missing":
            self._raw(b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!")
        elif path == "/echo":
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        elif path == "/last":
            out = last["head"] + b"\r\n" + last["body"]
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(out) + out)
        else:
            self._raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
