#!/usr/bin/env python3
"""A "PTUN" client of the core port, written from the stream's description alone: the tunnel
helper's side of the full tunnel.

Reads a JSON plan on stdin:
  {"port": n,
   "steps": [{"request": {...}, "pieces": n}   "PTUN" and the length-prefixed request JSON,
                                                 split into n pieces 20 ms apart
             | {"packet": "hex"}                 one up frame (length + 4, 4 zero bytes, packet)
             | {"frame_len": n, "packet": "hex"} an up frame with that length word
             | {"hex": "..."}                     raw bytes
             | {"pause_ms": n}
             | {"wait_answer": true}             until the handshake answer has come
             | {"wait_down": n}                  until n down frames have come
             | {"wait_closed": true}],           until the core closes the connection
   "timeout_ms": n}                              for every wait and the whole run (10000)
Prints one JSON object: {"answer": text or null, "answer_len": n, "down": [{"version": v,
"hex": packet}], "closed": bool, "rest_hex": "...", "timed_out": bool, "ms": n}.
"""

import json
import socket
import struct
import sys
import threading
import time


class Reader(threading.Thread):
    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.cond = threading.Condition()
        self.buf = b""
        self.answer = None
        self.down = []
        self.closed = False

    def run(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buf += chunk
                self._split()
                self.cond.notify_all()

    def _split(self):
        while len(self.buf) >= 4:
            (n,) = struct.unpack(">I", self.buf[:4])
            if self.answer is None:
                if len(self.buf) < 4 + n:
                    return
                self.answer = self.buf[4:4 + n]
                self.buf = self.buf[4 + n:]
                continue
            if n < 4 or len(self.buf) < 4 + n:
                return
            self.down.append({"version": self.buf[4], "hex": self.buf[8:4 + n].hex()})
            self.buf = self.buf[4 + n:]

    def wait(self, cond, deadline):
        with self.cond:
            while not cond():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def up_frame(packet, frame_len=None):
    return struct.pack(">II", frame_len if frame_len is not None else len(packet) + 4, 0) + packet


def main():
    plan = json.load(sys.stdin)
    start = time.monotonic()
    timeout = plan.get("timeout_ms", 10000) / 1000.0
    sock = socket.create_connection(("127.0.0.1", plan["port"]), timeout=5)
    sock.settimeout(None)
    reader = Reader(sock)
    reader.start()
    timed_out = False
    for step in plan.get("steps", []):
        deadline = time.monotonic() + timeout
        if "request" in step:
            body = json.dumps(step["request"]).encode("utf-8")
            data = b"PTUN" + struct.pack(">I", len(body)) + body
            pieces = max(1, step.get("pieces", 1))
            size = -(-len(data) // pieces)
            for off in range(0, len(data), size):
                sock.sendall(data[off:off + size])
                if pieces > 1:
                    time.sleep(0.02)
        elif "packet" in step:
            sock.sendall(up_frame(bytes.fromhex(step["packet"]), step.get("frame_len")))
        elif "hex" in step:
            sock.sendall(bytes.fromhex(step["hex"]))
        elif "pause_ms" in step:
            time.sleep(step["pause_ms"] / 1000.0)
        elif step.get("wait_answer"):
            timed_out |= not reader.wait(lambda: reader.answer is not None or reader.closed,
                                         deadline)
        elif "wait_down" in step:
            n = step["wait_down"]
            timed_out |= not reader.wait(lambda: len(reader.down) >= n or reader.closed, deadline)
        elif step.get("wait_closed"):
            timed_out |= not reader.wait(lambda: reader.closed, deadline)
    with reader.cond:
        answer = reader.answer
        report = {"answer": answer.decode("utf-8", "replace") if answer is not None else None,
                  "answer_len": len(answer) if answer is not None else 0,
                  "down": list(reader.down), "closed": reader.closed,
                  "rest_hex": reader.buf.hex(), "timed_out": timed_out,
                  "ms": int((time.monotonic() - start) * 1000)}
    sock.close()
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
