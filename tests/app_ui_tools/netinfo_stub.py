# A loopback web server for the diagnostics' tests. It prints "ACCEPT 127.0.0.1:<port>" (with
# a certificate, then "TLS 127.0.0.1:<port>" of a second, HTTPS, listener serving the same
# script), then "GET <path>" for every request it reads, and serves until its standard input
# closes.
#   netinfo_stub.py <script.json> plain|silent
#   netinfo_stub.py <script.json> tls <cert> <key>
# The script maps a path (with its query) to {"status", "type", "body", "delay_ms", "hold"};
# "hold" never answers (the client gives up or cancels); other paths get 404.
import http.server
import json
import socket
import ssl
import sys
import threading
import time

SCRIPT = {}
NEVER = threading.Event()


class Stub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        print(f"GET {self.path}", flush=True)
        entry = SCRIPT.get(self.path)
        if entry is None:
            entry = {"status": 404, "type": "text/html", "body": "not here"}
        if entry.get("hold"):
            NEVER.wait()
        if entry.get("delay_ms"):
            time.sleep(entry["delay_ms"] / 1000.0)
        body = entry.get("body", "").encode()
        try:
            self.send_response(entry.get("status", 200))
            self.send_header("Content-Type", entry.get("type", "text/html"))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


def main():
    global SCRIPT
    with open(sys.argv[1], encoding="utf-8") as f:
        SCRIPT = json.load(f)
    mode = sys.argv[2]
    if mode == "silent":
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        held = []
        threading.Thread(target=lambda: [held.append(sock.accept()) for _ in iter(int, 1)],
                         daemon=True).start()
        port = sock.getsockname()[1]
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
        if mode == "tls":
            secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stub)
            secure.daemon_threads = True
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(sys.argv[3], sys.argv[4])
            secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
            threading.Thread(target=secure.serve_forever, daemon=True).start()
            tls_port = secure.server_address[1]
    print(f"ACCEPT 127.0.0.1:{port}", flush=True)
    if mode == "tls":
        print(f"TLS 127.0.0.1:{tls_port}", flush=True)
    sys.stdin.read()


main()
