#!/usr/bin/env python3
"""A peer for raw gateway frames, standing where the core port would be: it reads one request
frame per connection and answers as the test says.

Listens on 127.0.0.1 at a port the system picks and prints "ACCEPT 127.0.0.1:<port>". For each
connection, in turn, it reads the 8-byte header (tag, body length; big-endian) and the body, and
prints {"tag": "0x%08X", "length": n, "body_hex": ..., "text": the body's first string item
when it is one, "pad_ok": its zero padding} as one line. A connection that ends before its frame
is whole prints {"incomplete": <bytes read>}. Then, unless started with --auto HEX (which
answers every connection with those bytes and closes), it takes one command line from its
standard input:
  reply <hex>          writes the bytes and closes
  split <hex> <seed>   writes them in random pieces (sizes from the seed) with short pauses
  hold <hex>           writes them and keeps the connection until the client closes it, then
                       prints {"eof": true}
  stall                writes nothing until the client closes it, then prints {"eof": true}
  close                closes at once
Standard library only.
"""
import argparse
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hv_peer_io import accept, listen, read_exact, say  # noqa: E402


def describe(tag, body):
    rec = {"tag": "0x%08X" % tag, "length": len(body), "body_hex": body.hex()}
    if len(body) >= 4:
        (n,) = struct.unpack_from(">I", body, 0)
        if 4 + n <= len(body):
            text = body[4:4 + n]
            pad = body[4 + n:4 + n + (-n) % 4]
            rec["text"] = text.decode("utf-8", "replace")
            rec["pad_ok"] = len(pad) == (-n) % 4 and not any(pad)
    return rec


def wait_eof(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    say({"eof": True})


def answer(conn, words):
    if not words:
        return
    data = bytes.fromhex(words[1]) if len(words) > 1 else b""
    if words[0] == "reply":
        conn.sendall(data)
    elif words[0] == "split":
        rng = random.Random(int(words[2]))
        off = 0
        while off < len(data):
            step = rng.randint(1, 7)
            conn.sendall(data[off:off + step])
            off += step
            time.sleep(0.002)
    elif words[0] == "hold":
        conn.sendall(data)
        wait_eof(conn)
    elif words[0] == "stall":
        wait_eof(conn)


def serve(conn, auto):
    try:
        head = read_exact(conn, 8)
        tag, length = struct.unpack(">II", head)
        body = read_exact(conn, length)
    except EOFError as err:
        say({"incomplete": err.args[0]})
        return
    say(describe(tag, body))
    if auto is not None:
        conn.sendall(auto)
        return
    answer(conn, sys.stdin.readline().split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--auto")
    args = ap.parse_args()
    auto = bytes.fromhex(args.auto) if args.auto is not None else None
    server = listen(backlog=8)
    while True:
        conn = accept(server)
        try:
            serve(conn, auto)
        finally:
            conn.close()


if __name__ == "__main__":
    main()
