"""Pieces shared by the scripted python3 peers of the tests: a listener that says where it
listens ("ACCEPT 127.0.0.1:<port>"), exact reads, JSON lines on standard output, and web pages
for a browser. Standard library only."""
import http.server
import json
import os
import socket
import sys


def listen(backlog=1, port=0, reuse=False):
    """A listener on 127.0.0.1 at the port (0: one the system picks); its port is printed. With
    reuse, the port may still carry connections of an earlier listener."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if reuse:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(backlog)
    sys.stdout.write("ACCEPT 127.0.0.1:%d\n" % server.getsockname()[1])
    sys.stdout.flush()
    return server


def accept(server):
    """The next connection, with a read time-out and no delay on small writes."""
    conn, _ = server.accept()
    conn.settimeout(20)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def read_exact(conn, n):
    """n bytes; EOFError(bytes read) when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError(len(data))
        data += chunk
    return data


def say(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


def serve_pages(page_for_host, report):
    """Serves web pages on 127.0.0.1 at a port the system picks (printed as listen() prints it)
    until killed: a GET answers the HTML text page_for_host(Host header) gives; a POST's body
    replaces the file report whole, so that a reader never sees half of it."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = page_for_host(self.headers.get("Host", "")).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            data = self.rfile.read(n)
            with open(report + ".part", "wb") as out:
                out.write(data)
            os.replace(report + ".part", report)
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("ACCEPT 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()
