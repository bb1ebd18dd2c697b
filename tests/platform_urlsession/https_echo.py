# A loopback HTTP(S) server for the URL session tests. It prints "ACCEPT 127.0.0.1:<port>"
# (the same line openssl s_server prints) and serves until its standard input closes.
#   https_echo.py tls <cert> <key> [body]   HTTPS: answers GET and POST with a JSON echo, or
#                                            every GET with the contents of the file body
#   https_echo.py plain               the same over plain HTTP
#   https_echo.py silent              accepts connections and never answers
import http.server
import json
import socket
import ssl
import sys
import threading


class Echo(http.server.BaseHTTPRequestHandler):
    def reply(self, body):
        data = json.dumps({"method": self.command, "path": self.path, "body": body,
                           "type": self.headers.get("Content-Type", "")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Echo", "yes")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if FIXED is not None:
            self.send_response(200)
            self.send_header("Content-Length", str(len(FIXED)))
            self.end_headers()
            self.wfile.write(FIXED)
            return
        self.reply(None)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.reply(self.rfile.read(length).decode("utf-8", "replace"))

    def log_message(self, *args):
        pass


FIXED = None


def main():
    global FIXED
    mode = sys.argv[1]
    if mode == "tls" and len(sys.argv) > 4:
        with open(sys.argv[4], "rb") as f:
            FIXED = f.read()
    if mode == "silent":
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        held = []
        threading.Thread(target=lambda: [held.append(sock.accept()) for _ in iter(int, 1)],
                         daemon=True).start()
        port = sock.getsockname()[1]
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
        if mode == "tls":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(sys.argv[2], sys.argv[3])
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        port = server.server_address[1]
    print(f"ACCEPT 127.0.0.1:{port}", flush=True)
    sys.stdin.read()


main()
