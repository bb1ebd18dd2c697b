#!/usr/bin/env python3
"""A "QDNS" client of the core port, written from the stream's description alone: a handshake
frame, then one request per query (48 bytes of endpoints and two words, then the DNS query).

Reads a JSON plan on stdin:
  {"port": n, "handshake": {...},
   "requests": [{"version": 4|6, "src": "addr", "sport": n, "dst": "addr", "dport": 53,
                 "query_hex": "..."}],
   "listen_ms": n}                     how long to watch the connection afterwards
Prints {"received_hex": "...", "closed": bool}: what the core wrote back (it never should).
"""

import json
import socket
import struct
import sys
import time


def request(r):
    family = socket.AF_INET6 if r["version"] == 6 else socket.AF_INET
    src = socket.inet_pton(family, r["src"]).ljust(16, b"\0")
    dst = socket.inet_pton(family, r["dst"]).ljust(16, b"\0")
    head = struct.pack(">B3xHH", r["version"], r["sport"], r.get("dport", 53))
    body = head + src + dst + struct.pack(">II", 7, 9) + bytes.fromhex(r["query_hex"])
    return struct.pack(">I", len(body)) + body


def main():
    plan = json.load(sys.stdin)
    sock = socket.create_connection(("127.0.0.1", plan["port"]), timeout=5)
    hello = json.dumps(plan.get("handshake", {})).encode("utf-8")
    data = b"QDNS" + struct.pack(">I", len(hello)) + hello
    for r in plan.get("requests", []):
        data += request(r)
    sock.sendall(data)
    received = b""
    closed = False
    deadline = time.monotonic() + plan.get("listen_ms", 300) / 1000.0
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            closed = True
            break
        received += chunk
    json.dump({"received_hex": received.hex(), "closed": closed}, sys.stdout)


if __name__ == "__main__":
    main()
