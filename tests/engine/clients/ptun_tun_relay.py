#!/usr/bin/env python3
"""The tunnel helper's packet path for root tests, written from the stream's description alone:
opens a "PTUN" stream to the core, sends the request, reads the answer, then moves packets
between a TUN device (no packet information header) and the stream until the core closes it.

Usage: ptun_tun_relay.py PORT TUN_NAME REQUEST_JSON
Prints "ANSWER <json>" and then "READY" once the device exists; the test configures it.
"""

import os
import select
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "gateway", "server"))
from hv_peer_io import read_exact  # noqa: E402
from nc_tunnel import open_tun  # noqa: E402


def main():
    port, name, request = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode("utf-8")
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(b"PTUN" + struct.pack(">I", len(request)) + request)
    (n,) = struct.unpack(">I", read_exact(sock, 4))
    print("ANSWER " + read_exact(sock, n).decode("utf-8", "replace"), flush=True)
    tun = open_tun(name)
    print("READY", flush=True)
    sock.setblocking(False)
    buf = b""
    while True:
        ready, _, _ = select.select([sock, tun], [], [], 300)
        if not ready:
            return
        if tun in ready:
            batch = []
            for _ in range(64):
                try:
                    packet = os.read(tun, 65536)
                except BlockingIOError:
                    break
                batch.append(struct.pack(">II", len(packet) + 4, 0) + packet)
            if batch:
                sock.setblocking(True)
                sock.sendall(b"".join(batch))
                sock.setblocking(False)
        if sock in ready:
            try:
                chunk = sock.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 8:
                (length,) = struct.unpack(">I", buf[:4])
                if len(buf) < 4 + length:
                    break
                try:
                    os.write(tun, buf[8:4 + length])
                except OSError:
                    pass  # the device is not up yet: the packet is lost, as on a real link
                buf = buf[4 + length:]


if __name__ == "__main__":
    main()
