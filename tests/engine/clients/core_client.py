#!/usr/bin/env python3
"""A client of the core port, independent of the product's code: sends what a plan says and
reports what came back.

Reads a JSON plan on stdin:
  {"port": n, "host": "127.0.0.1",
   "send": [{"pmsg": [NAME, JSON]} | {"hex": "..."} | {"text": "..."} | {"pause_ms": n}, ...],
   "pieces": n,            split every send into n pieces, 20 ms apart
   "timeout_ms": n,        how long to wait for answers (default 10000)
   "frames": n}            stop once n whole frames have arrived
Prints one JSON object: {"frames": [text, ...], "closed": bool, "rest_hex": "...", "ms": n}:
the length-prefixed frames that arrived (as UTF-8 text), whether the core closed the
connection before the time ran out, any bytes after the last whole frame, and the time taken.
"""

import json
import socket
import struct
import sys
import time


def pmsg(name, params):
    body = (name + "," + params).encode("utf-8")
    return b"PMSG" + struct.pack(">I", len(body)) + body


def chunks(data, pieces):
    step = max(1, -(-len(data) // max(1, pieces)))
    return [data[i:i + step] for i in range(0, len(data), step)]


def main():
    plan = json.load(sys.stdin)
    start = time.monotonic()
    sock = socket.create_connection((plan.get("host", "127.0.0.1"), plan["port"]), timeout=5)
    for step in plan.get("send", []):
        if "pause_ms" in step:
            time.sleep(step["pause_ms"] / 1000.0)
            continue
        if "pmsg" in step:
            data = pmsg(step["pmsg"][0], step["pmsg"][1])
        elif "hex" in step:
            data = bytes.fromhex(step["hex"])
        else:
            data = step["text"].encode("utf-8")
        for piece in chunks(data, plan.get("pieces", 1)):
            sock.sendall(piece)
            if plan.get("pieces", 1) > 1:
                time.sleep(0.02)
    deadline = start + plan.get("timeout_ms", 10000) / 1000.0
    received = b""
    closed = False
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        received += chunk
        if "frames" in plan and len(split(received)[0]) >= plan["frames"]:
            break
    frames, received = split(received)
    json.dump({"frames": frames, "closed": closed, "rest_hex": received.hex(),
               "ms": int((time.monotonic() - start) * 1000)}, sys.stdout)


def split(received):
    """The whole frames at the start of received, as texts, and the bytes after them."""
    frames = []
    while len(received) >= 4:
        (n,) = struct.unpack(">I", received[:4])
        if len(received) < 4 + n:
            break
        frames.append(received[4:4 + n].decode("utf-8", "replace"))
        received = received[4 + n:]
    return frames, received


if __name__ == "__main__":
    main()
