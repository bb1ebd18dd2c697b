#!/usr/bin/env python3
"""A client of the core port for tests that run it as another account (standard library only).

Reads a JSON plan on stdin:
  {"port": n, "host": "127.0.0.1", "steps": [{"send": HEX} | {"read": n}, ...], "timeout_ms": n}
Each "read" waits for exactly n bytes; the plan stops early when the peer closes. Then it reads
on until the peer closes or the time is up. Prints {"connected": bool, "received": HEX,
"closed": bool}: whether the connection was made, every byte that came back and whether the
peer closed the connection.
"""

import json
import socket
import sys
import time


def main():
    plan = json.load(sys.stdin)
    deadline = time.monotonic() + plan.get("timeout_ms", 5000) / 1000.0
    report = {"connected": False, "received": "", "closed": False}
    try:
        sock = socket.create_connection((plan.get("host", "127.0.0.1"), plan["port"]), timeout=5)
    except OSError:
        print(json.dumps(report))
        return
    report["connected"] = True
    received = b""

    def read(want):
        nonlocal received
        got = 0
        while want is None or got < want:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536 if want is None else want - got)
            except socket.timeout:
                return True
            except OSError:
                return False
            if not chunk:
                return False
            received += chunk
            got += len(chunk)
        return True

    open_ = True
    for step in plan.get("steps", []):
        if "send" in step:
            try:
                sock.sendall(bytes.fromhex(step["send"]))
            except OSError:
                open_ = False
                break
        elif not read(step["read"]):
            open_ = False
            break
    if open_:
        open_ = read(None)
    report["received"] = received.hex()
    report["closed"] = not open_
    print(json.dumps(report))


if __name__ == "__main__":
    main()
