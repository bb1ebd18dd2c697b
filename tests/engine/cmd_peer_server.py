#!/usr/bin/env python3
"""Stands in for the core port's reverse proxy in the command tests (standard library only).

Listens on 127.0.0.1 port 0 and prints "ACCEPT 127.0.0.1:<n>". "GET /_proxy/<hex>" (the hex of a JSON
request) is answered 200 with a JSON object that names what arrived - "request" (the decoded
request) and "host_header" - and carries a customer message table "msgs". With the argument
"text" the body is no JSON; with "status" the status is 404.
"""
import http.server
import json
import sys

MODE = sys.argv[1] if len(sys.argv) > 1 else "json"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        prefix = "/_proxy/"
        if not self.path.startswith(prefix):
            self.send_error(400)
            return
        request = json.loads(bytes.fromhex(self.path[len(prefix):]).decode())
        reply = {
            "request": request,
            "host_header": self.headers.get("Host", ""),
            "msgs": [{"code": "0x0CC00777", "zh_cn": "\u6d4b\u8bd5", "en": "peer test text"}],
        }
        body = b"plain words" if MODE == "text" else json.dumps(reply).encode()
        self.send_response(404 if MODE == "status" else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("ACCEPT 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
