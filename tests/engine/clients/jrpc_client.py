#!/usr/bin/env python3
"""A JSON-RPC client of the core port, independent of the product's code (standard library).

Usage: jrpc_client.py PORT REQUEST_JSON
Sends "JRPC", a 4-byte big-endian length and the request, reads one answer in the same framing
and prints its text; exits 1 when no whole answer arrives within 10 seconds.
"""
import socket
import struct
import sys


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def main():
    port = int(sys.argv[1])
    body = sys.argv[2].encode("utf-8")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"JRPC" + struct.pack(">I", len(body)) + body)
        (n,) = struct.unpack(">I", read_exactly(sock, 4))
        sys.stdout.write(read_exactly(sock, n).decode("utf-8"))


if __name__ == "__main__":
    try:
        main()
    except (OSError, EOFError) as error:
        sys.stderr.write("jrpc_client: %s\n" % error)
        sys.exit(1)
