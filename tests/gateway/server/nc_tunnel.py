"""The gateway's side of the full tunnel after a successful handshake, written from the wire
description alone: both directions carry tunnel-data frames (0x0100000A: tag, packet length + 4,
a zero word, the IP packet).

The script's "nc" member says what the gateway does with the packets:
  {"echo": true,          every packet that comes up goes back down unchanged
   "down_hex": ["..."],   packets sent down right after the handshake answer
   "raw_hex": "..."}      bytes sent as they stand after those (malformed frames)
With --nc-tun NAME the gateway owns a TUN device of that name (no packet information header):
packets that come up are written to it and what the kernel routes into it goes down, so a test
can move the device into a network namespace that stands for the intranet.
Every packet that comes up is recorded as {"event": "nc_up", "hex": ...}; the end of the tunnel
as {"event": "nc_end", "up": n, "down": n, "reason": ...}.
"""

import fcntl
import os
import select
import socket
import ssl
import struct

from proxy_relay import Deframer, frame

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
# What the gateway takes from one read of the client or the device.
READ_MAX = 65536


def open_tun(name):
    """A TUN device of that name; returns its descriptor."""
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


class Tunnel:
    def __init__(self, conn, spec, tun_fd, record):
        self.conn = conn
        self.spec = spec or {}
        self.tun_fd = tun_fd
        self.record = record
        self.up = 0
        self.down = 0
        self.deframer = Deframer()

    def _read_client(self):
        """Bytes of the client; b"" at its end; None when nothing complete came."""
        try:
            return self.conn.recv(READ_MAX)
        except (ssl.SSLWantReadError, BlockingIOError):
            return None

    def _on_packets(self, data):
        batch = []
        for packet in self.deframer.feed(data):
            self.up += 1
            self.record(event="nc_up", hex=packet.hex())
            if self.spec.get("echo"):
                batch.append(frame(packet))
            if self.tun_fd is not None:
                try:
                    os.write(self.tun_fd, packet)
                except OSError as err:
                    self.record(event="nc_tun_error", error=str(err))
        if batch:
            self.send(b"".join(batch))

    def send(self, data):
        self.conn.setblocking(True)
        try:
            self.conn.sendall(data)
        finally:
            self.conn.setblocking(False)

    def _from_tun(self):
        batch = []
        while True:
            try:
                packet = os.read(self.tun_fd, READ_MAX)
            except BlockingIOError:
                break
            if not packet:
                break
            self.down += 1
            batch.append(frame(packet))
            if len(batch) >= 64:
                break
        if batch:
            self.send(b"".join(batch))

    def run(self):
        reason = "client closed"
        for text in self.spec.get("down_hex", []):
            self.down += 1
            self.send(frame(bytes.fromhex(text)))
        if self.spec.get("raw_hex"):
            self.send(bytes.fromhex(self.spec["raw_hex"]))
        self.conn.setblocking(False)
        try:
            while True:
                watch = [self.conn] + ([self.tun_fd] if self.tun_fd is not None else [])
                ready = [self.conn] if self.conn.pending() else None
                if ready is None:
                    ready, _, _ = select.select(watch, [], [], 120)
                    if not ready:
                        reason = "idle"
                        break
                if self.conn in ready:
                    data = self._read_client()
                    if data == b"":
                        break
                    if data:
                        self._on_packets(data)
                if self.tun_fd is not None and self.tun_fd in ready:
                    self._from_tun()
        except (OSError, ValueError, ssl.SSLError) as err:
            reason = str(err)
        finally:
            self.record(event="nc_end", up=self.up, down=self.down, reason=reason)


def serve(conn, spec, tun_fd, record):
    """Carries the tunnel's packets until the client ends it."""
    Tunnel(conn, spec, tun_fd, record).run()
