#!/usr/bin/env python3
"""The far end of one paired link, standing in for the core's splice and the partner.

Listens on 127.0.0.1 at a port the system picks and prints "ACCEPT 127.0.0.1:<port>". For the
one connection it accepts it reads the pairing handshake ("PAIR", a 4-byte big-endian length,
JSON) and prints {"magic": ..., "handshake": ...} as one line. Then it follows commands, one per
line on its standard input, and answers each with one JSON line:
  send <hex>    writes the bytes with one call                   -> {"sent": n}
  drip <hex>    writes them one byte per call (TCP_NODELAY)      -> {"sent": n}
  recv          reads one message (length word and body)         -> {"length": m, "sha256": ..,
                                                                     "head": first 64 chars}
  close         closes the connection                            -> {"closed": true}
Standard library only.
"""
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hv_peer_io import accept, listen, read_exact, say  # noqa: E402


def main():
    server = listen()
    server.settimeout(20)
    conn = accept(server)
    magic = read_exact(conn, 4)
    (length,) = struct.unpack(">I", read_exact(conn, 4))
    handshake = json.loads(read_exact(conn, length).decode("utf-8"))
    say({"magic": magic.decode("latin-1"), "handshake": handshake})
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "send":
                data = bytes.fromhex(words[1] if len(words) > 1 else "")
                conn.sendall(data)
                say({"sent": len(data)})
            elif words[0] == "drip":
                data = bytes.fromhex(words[1] if len(words) > 1 else "")
                for i in range(len(data)):
                    conn.sendall(data[i:i + 1])
                say({"sent": len(data)})
            elif words[0] == "recv":
                (m,) = struct.unpack(">I", read_exact(conn, 4))
                body = read_exact(conn, m)
                say({"length": m, "sha256": hashlib.sha256(body).hexdigest(),
                     "head": body[:64].decode("utf-8", "replace")})
            elif words[0] == "close":
                conn.close()
                say({"closed": True})
        except (OSError, EOFError) as err:
            say({"error": str(err)})


if __name__ == "__main__":
    main()
