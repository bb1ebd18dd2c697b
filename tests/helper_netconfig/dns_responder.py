#!/usr/bin/env python3
"""A tiny DNS responder for tests: answers A queries for the names given, NXDOMAIN for other
names and an empty answer for other types. Usage: dns_responder.py ADDRESS NAME=IPV4 ...
Prints "ready" once bound; ends when its standard input closes (the test ended)."""
import select
import socket
import struct
import sys


def main():
    address = sys.argv[1]
    table = {}
    for item in sys.argv[2:]:
        name, ip = item.split("=", 1)
        table[name.lower().rstrip(".")] = ip
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return
        if sock not in ready:
            continue
        data, peer = sock.recvfrom(4096)
        if len(data) < 12:
            continue
        ident, flags, qdcount = struct.unpack("!HHH", data[:6])
        labels, at = [], 12
        while at < len(data) and data[at] != 0:
            n = data[at]
            labels.append(data[at + 1:at + 1 + n].decode("ascii", "replace"))
            at += 1 + n
        qtype, qclass = struct.unpack("!HH", data[at + 1:at + 5])
        question = data[12:at + 5]
        name = ".".join(labels).lower()
        rd = flags & 0x0100
        answers = b""
        rcode = 0
        if name not in table:
            rcode = 3
        elif qtype == 1:
            answers = (b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) +
                       socket.inet_aton(table[name]))
        header = struct.pack("!HHHHHH", ident, 0x8000 | 0x0400 | rd | 0x0080 | rcode, 1,
                             1 if answers else 0, 0, 0)
        sock.sendto(header + question + answers, peer)


if __name__ == "__main__":
    main()
