#!/usr/bin/env python3
"""A small HTTP(S) peer for the diagnostics tests (standard library only).

Usage: tools_peer.py CONFIG_JSON, where CONFIG_JSON is
  {"port": 0,                 a fixed port, or 0 for one the system picks
   "tls_dir": "",             when set: TLS with the test certificates made in that folder
   "records": "FILE",         one JSON line per request: method, path, body, host, tunnelled
   "routes": {"/path": {"body": TEXT, "status": 200, "gate": FILE}}}
A route answers its body (status 200 unless told); with "gate" it waits (at most 10 s) until that
file exists. Other paths get 404. CONNECT is answered 200 and the connection then carries the
next request in the clear, recorded with "tunnelled": true.

Prints "ACCEPT 127.0.0.1:<port>" once it listens, or "BUSY" (exit 3) when the port is taken.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "gateway", "server"))

CONFIG = json.loads(sys.argv[1])
LOCK = threading.Lock()


def record(entry):
    path = CONFIG.get("records")
    if not path:
        return
    with LOCK, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")
        f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    tunnelled = False

    def log_message(self, *args):
        pass

    def _record(self, body=""):
        record({"method": self.command, "path": self.path, "body": body,
                "host": self.headers.get("Host", ""), "tunnelled": self.tunnelled})

    def do_CONNECT(self):
        self._record()
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.tunnelled = True
        self.close_connection = False

    def _answer(self, body):
        self._record(body)
        route = CONFIG.get("routes", {}).get(self.path)
        if route is None:
            route = {"body": "no such path", "status": 404}
        gate = route.get("gate")
        end = time.monotonic() + 10
        while gate and not os.path.exists(gate) and time.monotonic() < end:
            time.sleep(0.01)
        data = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._answer("")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self._answer(self.rfile.read(length).decode("utf-8", "replace"))


def main():
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", CONFIG.get("port", 0)), Handler)
    except OSError:
        print("BUSY", flush=True)
        sys.exit(3)
    tls_dir = CONFIG.get("tls_dir")
    if tls_dir:
        import gateway_pki
        gateway_pki.ensure(tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_dir, "server.pem"),
                                os.path.join(tls_dir, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ACCEPT 127.0.0.1:%d" % server.server_address[1], flush=True)
    # Ends with its standard input, as the other accept peers do.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()
