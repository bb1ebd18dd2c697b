#!/usr/bin/env python3
"""A stand-in for the core port that answers "PMSG" requests the way a test tells it to, for
faults the real core does not make.

Listens on 127.0.0.1 at a port the system picks and prints "ACCEPT 127.0.0.1:<port>". For each
connection, in turn, it reads the request ("PMSG", a 4-byte big-endian length, "<name>,<json>")
and prints {"magic", "name", "params"} (params parsed, or the raw text when it is no JSON) as
one line; then it takes one command line from its standard input:
  reply <hex>   writes the bytes with one call and closes
  drip <hex>    writes them one byte per call and closes
  stall         keeps the connection open until the client closes it, then prints {"eof": true}
A connection that ends before its request is whole prints {"incomplete": <bytes read>}.
Standard library only.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hv_peer_io import accept, listen, read_exact, say  # noqa: E402


def serve(conn):
    try:
        magic = read_exact(conn, 4)
        (length,) = struct.unpack(">I", read_exact(conn, 4))
        payload = read_exact(conn, length).decode("utf-8", "replace")
    except EOFError as err:
        say({"incomplete": err.args[0]})
        return
    name, _, text = payload.partition(",")
    try:
        params = json.loads(text)
    except ValueError:
        params = text
    say({"magic": magic.decode("latin-1"), "name": name, "params": params})
    words = sys.stdin.readline().split()
    if not words:
        return
    if words[0] in ("reply", "drip"):
        data = bytes.fromhex(words[1] if len(words) > 1 else "")
        if words[0] == "reply":
            conn.sendall(data)
        else:
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
    elif words[0] == "stall":
        while conn.recv(4096):
            pass
        say({"eof": True})


def main():
    server = listen(8)
    while True:
        conn = accept(server)
        try:
            serve(conn)
        except OSError as err:
            say({"error": str(err)})
        finally:
            conn.close()


if __name__ == "__main__":
    main()
