"""The gateway's side of a proxied connection, written from the wire description alone.

A proxy-authorisation request (0x01000001, or 0x11000003 at a service's agent) names a service
and a destination; once the gateway has answered it with success, the rest of the connection
carries the application's bytes: raw, or as tunnel-data frames (0x0100000A: tag, payload length
+ 4, a zero word, the payload) when the session frames its data.

An ANSWER of the script turns the connection into a relay with
  "relay": {"target": "127.0.0.1:PORT" (default: the destination the request names),
            "tlv": false}
The relay records {"event": "relay_up", "payload": n} for every tunnel-data frame the client
sends (raw mode: one record per read, "raw": true) and {"event": "relay_end", "up": bytes,
"down": bytes, "reason": ...} when it ends. The full tunnel's packet frames can be served the
same way: Relay takes any frame reader and writer.
"""

import select
import socket
import ssl
import struct

import gateway_frames as gf

PROXY_AUTH = 0x01000001
PROXY_AUTH_AGENT = 0x11000003
TUNNEL_DATA = 0x0100000A
# The largest payload the gateway puts into one tunnel-data frame it sends.
DOWN_PAYLOAD_MAX = 16368


def _text(body, off):
    raw, off, _ = gf.read_text(body, off)
    return raw.decode("utf-8", errors="replace"), off


def _u32(body, off):
    if off + 4 > len(body):
        raise gf.TextError("no room for a number at %d" % off)
    return struct.unpack_from(">I", body, off)[0], off + 4


def decode_proxy_auth(tag, body):
    """The fields of a proxy-authorisation request; None when the body does not fit the layout.
    The 32 ticket bytes lead the body when the session has a ticket."""
    for with_ticket in (True, False):
        off = 32 if with_ticket else 0
        try:
            rec = {"ticket_hex": body[:32].hex() if with_ticket else ""}
            if (tag & 0x7FFFFFFF) == PROXY_AUTH_AGENT:
                rec["svcid"], off = _u32(body, off)
                rec["dst"], off = _text(body, off)
                rec["port"], off = _u32(body, off)
                rec["eid"], off = _u32(body, off)
                rec["flags"], off = _u32(body, off)
            else:
                rec["username"], off = _text(body, off)
                _, off = _u32(body, off)
                _, off = _u32(body, off)
                rec["svcid"], off = _u32(body, off)
                rec["host"], off = _text(body, off)
                rec["dst"], off = _text(body, off)
                port_text, off = _text(body, off)
                if not port_text.startswith("T:"):
                    raise gf.TextError("port text %r" % port_text)
                rec["port"] = int(port_text[2:])
                rec["flags"], off = _u32(body, off)
                _, off = _u32(body, off)
            if off != len(body):
                raise gf.TextError("%d bytes left over" % (len(body) - off))
            return rec
        except (gf.TextError, ValueError):
            continue
    return None


class Deframer:
    """Collects tunnel-data frames from a byte stream."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        """Payloads of the frames completed by data; raises ValueError on a foreign frame."""
        self.buf += data
        out = []
        while len(self.buf) >= 12:
            tag, blen, zero = struct.unpack_from(">III", self.buf, 0)
            if (tag & 0x7FFFFFFF) != TUNNEL_DATA or blen < 4 or zero != 0:
                raise ValueError("not a tunnel-data frame: tag 0x%08X len %d" % (tag, blen))
            if len(self.buf) < 8 + blen:
                break
            out.append(self.buf[12:8 + blen])
            self.buf = self.buf[8 + blen:]
        return out


def frame(payload):
    return gf.u32(TUNNEL_DATA) + gf.u32(len(payload) + 4) + gf.u32(0) + payload


class Relay:
    def __init__(self, conn, target, tlv, record):
        self.conn = conn
        self.target = target
        self.tlv = tlv
        self.record = record
        self.up = 0
        self.down = 0
        self.deframer = Deframer()

    def _client_bytes(self):
        """What the client sent, b"" at its end, None when nothing complete came yet."""
        self.conn.settimeout(0.2)
        try:
            return self.conn.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return None
        finally:
            self.conn.settimeout(60)

    def _up(self, data):
        if not self.tlv:
            self.record(event="relay_up", payload=len(data), raw=True)
            self.target.sendall(data)
            self.up += len(data)
            return
        for payload in self.deframer.feed(data):
            self.record(event="relay_up", payload=len(payload))
            self.target.sendall(payload)
            self.up += len(payload)

    def _down(self, data):
        self.down += len(data)
        if not self.tlv:
            self.conn.sendall(data)
            return
        for off in range(0, len(data), DOWN_PAYLOAD_MAX):
            self.conn.sendall(frame(data[off:off + DOWN_PAYLOAD_MAX]))

    def run(self):
        reason = "target closed"
        client_open = True
        try:
            while True:
                ready = [self.conn] if client_open and self.conn.pending() else None
                if ready is None:
                    watch = [self.target] + ([self.conn] if client_open else [])
                    ready, _, _ = select.select(watch, [], [], 60)
                    if not ready:
                        reason = "idle"
                        break
                if self.conn in ready:
                    data = self._client_bytes()
                    if data == b"":
                        client_open = False
                        self.target.shutdown(socket.SHUT_WR)
                    elif data:
                        self._up(data)
                if self.target in ready:
                    data = self.target.recv(65536)
                    if not data:
                        break
                    self._down(data)
        except (OSError, ValueError) as err:
            reason = str(err)
        finally:
            self.record(event="relay_end", up=self.up, down=self.down, reason=reason)
            self.target.close()


def serve(conn, spec, request, record):
    """Relays conn to the target of spec (or the request's destination) until either ends."""
    target = spec.get("target")
    if target:
        host, port = target.rsplit(":", 1)
    else:
        host, port = request.get("dst", ""), request.get("port", 0)
    try:
        sock = socket.create_connection((host, int(port)), timeout=10)
    except OSError as err:
        record(event="relay_end", up=0, down=0, reason="connect: %s" % err)
        return
    sock.settimeout(60)
    Relay(conn, sock, bool(spec.get("tlv")), record).run()
