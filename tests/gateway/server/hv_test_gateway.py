#!/usr/bin/env python3
"""Test gateway: serves the gateway's binary frames over TLS 1.2 on loopback.

Usage: hv_test_gateway.py --workdir DIR [--script FILE] [--records FILE]
                          [--client-cert none|optional|required] [--host 127.0.0.1[,ADDR...]]

Several addresses (comma-separated) are all served on one port, as one gateway name that
resolves to each of them.

Prints "PORT <n>" on its first line once it listens, then serves until it is terminated.

Every connection: an optional one-byte marker 0xFE (two-way TLS), the TLS handshake, then
request frames, each answered once. Records (one JSON object per line, flushed before the reply
goes out): {"event": "tls", "sni", "client_cert", "marker", "version", "cipher"},
{"event": "frame", "tag", "kind", "json" | "body_hex", "local", "sni", ...} ("local": the
address the connection came in on; "sni": the server name its client asked for), {"event": "reply", "tag",
"result", "fault"}, and {"event": "error", ...}.

The script file (JSON, read again whenever it changes) says how to answer:
  {"replies": {"0x02000203": ANSWER or [ANSWER, ...]},   per tag; a list is used in order and its
                                                       last entry repeats
   "default": ANSWER,                                    tags without an entry
   "session": {"require": "after_auth"|"always"|"never",
               "exempt": ["0x02000202", ...],         tags that never need a ticket
               "ttl_ms": 0,                            0: tickets never expire
               "expired": false}}                      true: every issued ticket has expired
A file named like the script plus ".reset" makes the gateway forget every ticket (and is
removed) before the next frame is answered.
ANSWER: {"result": n, "json": {...} | "text": "..." | "tlv": [items] | "frame_hex": "...",
       "fault": NAME, "pieces": n, "pause_ms": n, "stall_ms": n, "tag": n, "ticket": true,
       "delay_ms": n, "relay": {...}}
  or {"if_seen": "0x02000203", "then": ANSWER, "else": ANSWER}: by whether a frame of that tag
  has come in since the script was last changed,
  or {"by_field": "Password", "cases": {"text": ANSWER, ...}, "else": ANSWER}: by a member of
  the request's JSON body,
  or {"by_local": {"127.0.0.3": ANSWER, ...}, "else": ANSWER}: by the address the connection
  came in on.
"delay_ms" holds the reply back that long. "relay" turns a successful proxy authorisation into
the relay of the connection's bytes (proxy_relay.py); the frame's record then carries the
decoded request as "proxy".
A successful tunnel handshake (0x01000002) turns the connection into the full tunnel: the script's
"nc" member and --nc-tun say what happens to its packets (nc_tunnel.py).
Faults: "bit31", "wrong_tag", "mlen3", "mlen_big", "short12", "text_overrun", "not_json",
        "not_utf8", "split", "close", "close_mid", "stall".
A successful "sac_auth" / "sac_auth_sub" reply (or an ANSWER with "ticket": true) issues a
session ticket, returned as "Ticket" in the JSON body. Once a ticket exists (require
"after_auth"), every other tag needs a live ticket ("ticket"/"Ticket" in JSON, the first 32
body bytes of a binary frame) and is answered 0x02000404 without it or once it has expired.
An ANSWER may also be the name of an answer in NAMED_REPLIES (given by the reply modules).
To add behaviour for a later message, add an entry to DEFAULT_REPLIES or pass it in a script.
"""

import argparse
import errno
import json
import os
import secrets
import signal
import socket
import ssl
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_frames as gf  # noqa: E402
import gateway_pki  # noqa: E402
import nc_tunnel  # noqa: E402
import proxy_relay  # noqa: E402

SAC_AUTH = 0x02000203
SAC_AUTH_SUB = 0x0200020E
SAC_LOGOUT = 0x02000207
SESSION_INVALID = 0x02000404
NC_TUNNEL = 0x01000002
TWO_WAY_MARKER = 0xFE
ALT_SERVER_NAME = "alt.gateway.test"

# Answers for tags that the script does not name. Later messages add their own entries here.
DEFAULT_REPLIES = {
    SAC_AUTH: {"result": 0, "json": {"UserID": 1, "UserName": "tester"}},
    SAC_AUTH_SUB: {"result": 0, "json": {"UserID": 1, "UserName": "tester"}},
}
DEFAULT_EXEMPT = {0x02000202, SAC_AUTH, SAC_AUTH_SUB}
# Answers that a script names by text in place of a ANSWER.
NAMED_REPLIES = {}
__import__("replies_login").register(DEFAULT_REPLIES, NAMED_REPLIES)
__import__("replies_tunnel").register(DEFAULT_REPLIES, NAMED_REPLIES)


def parse_tag(key):
    return int(key, 0) if isinstance(key, str) else int(key)


class Script:
    """The per-test script file, re-read whenever its content changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.raw = None
        self.data = {}
        self.used = {}
        self.seen = {}

    def _reload(self):
        if not self.path or not os.path.exists(self.path):
            return
        with open(self.path, "rb") as f:
            raw = f.read()
        if raw != self.raw:
            self.raw = raw
            self.data = json.loads(raw.decode("utf-8")) if raw.strip() else {}
            self.used = {}
            self.seen = {}

    def note_frame(self, tag):
        with self.lock:
            self._reload()
            self.seen[tag] = self.seen.get(tag, 0) + 1

    def session(self):
        with self.lock:
            self._reload()
            return dict(self.data.get("session", {}))

    def member(self, name):
        with self.lock:
            self._reload()
            return self.data.get(name)

    def answer_for(self, tag, local=None, request=None):
        with self.lock:
            self._reload()
            replies = {parse_tag(k): v for k, v in self.data.get("replies", {}).items()}
            answer = replies.get(tag)
            if isinstance(answer, list):
                i = self.used.get(tag, 0)
                self.used[tag] = i + 1
                answer = answer[min(i, len(answer) - 1)] if answer else None
            if isinstance(answer, str):
                answer = NAMED_REPLIES[answer]
            if isinstance(answer, dict) and "by_local" in answer:
                answer = answer["by_local"].get(local, answer.get("else"))
                if isinstance(answer, str):
                    answer = NAMED_REPLIES[answer]
            if isinstance(answer, dict) and "by_field" in answer:
                # A member of the request's JSON chooses the answer (a right or wrong password).
                body = (request or {}).get("json")
                value = body.get(answer["by_field"]) if isinstance(body, dict) else None
                answer = answer.get("cases", {}).get(str(value), answer.get("else"))
                if isinstance(answer, str):
                    answer = NAMED_REPLIES[answer]
            if isinstance(answer, dict) and "if_seen" in answer:
                seen = self.seen.get(parse_tag(answer["if_seen"]), 0) > 0
                answer = answer["then"] if seen else answer["else"]
                if isinstance(answer, str):
                    answer = NAMED_REPLIES[answer]
            if answer is None:
                answer = self.data.get("default")
            if answer is None:
                answer = DEFAULT_REPLIES.get(tag, {"result": 0})
            return dict(answer)


class Sessions:
    def __init__(self):
        self.lock = threading.Lock()
        self.tickets = {}  # ticket text -> time issued (monotonic seconds)

    def issue(self, ticket=None):
        ticket = ticket or secrets.token_hex(32)
        with self.lock:
            self.tickets[ticket.lower()] = time.monotonic()
        return ticket

    def reset(self):
        with self.lock:
            self.tickets.clear()

    def drop(self, ticket):
        with self.lock:
            self.tickets.pop((ticket or "").lower(), None)

    def any_issued(self):
        with self.lock:
            return bool(self.tickets)

    def live(self, ticket, conf):
        if conf.get("expired"):
            return False
        with self.lock:
            issued = self.tickets.get((ticket or "").lower())
        if issued is None:
            return False
        ttl = conf.get("ttl_ms", 0)
        return not ttl or (time.monotonic() - issued) * 1000 < ttl


class Gateway:
    def __init__(self, args):
        self.args = args
        self.sessions = Sessions()
        self.script = Script(args.script)
        self.records_lock = threading.Lock()
        self.reset_lock = threading.Lock()
        self.records = open(args.records, "a", encoding="utf-8")
        self.main_ctx = self._context("server")
        self.alt_ctx = self._context("alt")
        self.main_ctx.sni_callback = self._on_sni
        self.tun_fd = nc_tunnel.open_tun(args.nc_tun) if args.nc_tun else None

    def _context(self, name):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        wd = self.args.workdir
        ctx.load_cert_chain(os.path.join(wd, name + ".pem"), os.path.join(wd, name + ".key"))
        mode = self.args.client_cert
        if mode != "none":
            ctx.load_verify_locations(os.path.join(wd, "ca.pem"))
            ctx.verify_mode = ssl.CERT_REQUIRED if mode == "required" else ssl.CERT_OPTIONAL
        return ctx

    def _on_sni(self, sslobj, name, _ctx):
        sslobj.hv_sni = name
        if name == ALT_SERVER_NAME:
            sslobj.context = self.alt_ctx
        return None

    def record(self, **fields):
        with self.records_lock:
            self.records.write(json.dumps(fields, sort_keys=True) + "\n")
            self.records.flush()

    # --- connection --------------------------------------------------------------------

    def serve_connection(self, raw, peer):
        raw.settimeout(self.args.io_timeout)
        try:
            first = raw.recv(1, socket.MSG_PEEK)
            marker = bool(first) and first[0] == TWO_WAY_MARKER
            if marker:
                raw.recv(1)
            conn = self.main_ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as err:
            self.record(event="error", stage="tls", peer=peer[0], error=str(err))
            raw.close()
            return
        cert = conn.getpeercert()
        subject = None
        if cert:
            subject = dict(x[0] for x in cert.get("subject", ())).get("commonName")
        self.record(event="tls", sni=getattr(conn, "hv_sni", None), marker=marker,
                    local=conn.getsockname()[0],
                    client_cert=subject, version=conn.version(), cipher=conn.cipher()[0],
                    server_cert=("alt" if conn.context is self.alt_ctx else "server"))
        try:
            while self.serve_frame(conn):
                pass
        except (OSError, ssl.SSLError) as err:
            self.record(event="error", stage="io", error=str(err))
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def read_exact(self, conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def serve_frame(self, conn):
        head = self.read_exact(conn, 8)
        if head is None:
            return False
        tag, blen = struct.unpack(">II", head)
        if blen > gf.MAX_REQUEST_BODY:
            self.record(event="error", stage="frame", tag="0x%08X" % tag, body_len=blen)
            return False
        body = self.read_exact(conn, blen) if blen else b""
        if body is None:
            self.record(event="error", stage="frame", tag="0x%08X" % tag, short_body=True)
            return False
        rec = gf.decode_request(tag, body)
        if (tag & 0x7FFFFFFF) in (proxy_relay.PROXY_AUTH, proxy_relay.PROXY_AUTH_AGENT):
            proxy = proxy_relay.decode_proxy_auth(tag, body)
            if proxy is not None:
                rec["proxy"] = proxy
        self.script.note_frame(tag)
        local = conn.getsockname()[0]
        self.record(event="frame", local=local, sni=getattr(conn, "hv_sni", None), **rec)
        answer = self.script.answer_for(tag, local, rec)
        answer = self.apply_session(tag, rec, answer)
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        if not self.send_reply(conn, tag, answer):
            return False
        if "relay" in answer and not int(answer.get("result", 0)):
            proxy_relay.serve(conn, answer["relay"], rec.get("proxy") or {}, self.record)
            return False
        return not self.nc_tunnel(conn, tag, answer)

    def nc_tunnel(self, conn, tag, answer):
        """After a successful handshake the connection carries the tunnel's packets."""
        if tag != NC_TUNNEL or int(answer.get("result", 0)) or answer.get("fault"):
            return False
        nc_tunnel.serve(conn, self.script.member("nc"), self.tun_fd, self.record)
        return True

    # --- session -----------------------------------------------------------------------

    def request_ticket(self, rec):
        if rec["kind"] == "json":
            obj = rec.get("json")
            if isinstance(obj, dict):
                return obj.get("ticket") or obj.get("Ticket")
            return None
        return rec.get("ticket_hex")

    def apply_session(self, tag, rec, answer):
        if self.args.script:
            # Frames of several connections come at once: one takes the reset, and the others
            # wait for it, so none is answered from the sessions it was meant to forget.
            with self.reset_lock:
                try:
                    os.remove(self.args.script + ".reset")
                except FileNotFoundError:
                    pass
                else:
                    self.sessions.reset()
        conf = self.script.session()
        require = conf.get("require", "after_auth")
        exempt = {parse_tag(t) for t in conf.get("exempt", [])} or DEFAULT_EXEMPT
        needed = require == "always" or (require == "after_auth" and self.sessions.any_issued())
        if needed and tag not in exempt and not gf.is_local(tag):
            if not self.sessions.live(self.request_ticket(rec), conf):
                return {"result": SESSION_INVALID, "json": {}}
        if tag == SAC_LOGOUT:
            self.sessions.drop(self.request_ticket(rec))
        issue = answer.get("ticket", tag in (SAC_AUTH, SAC_AUTH_SUB) and not answer.get("result"))
        if issue and ("json" in answer or "text" not in answer):
            body = dict(answer.get("json") or {})
            body["Ticket"] = self.sessions.issue(body.get("Ticket"))
            answer["json"] = body
        return answer

    # --- replies -----------------------------------------------------------------------

    def body_for(self, tag, answer):
        if "tlv" in answer:
            return gf.encode_items(answer["tlv"])
        if "text" in answer:
            return gf.text_item(answer["text"])
        if "json" in answer:
            return gf.text_item(gf.json_text(answer["json"]))
        return gf.text_item("{}") if gf.is_json_tag(tag) else b""

    def send_reply(self, conn, tag, answer):
        result = int(answer.get("result", 0))
        fault = answer.get("fault")
        body = self.body_for(tag, answer)
        frame = gf.reply_frame(tag, result, body)
        if "frame_hex" in answer:
            frame = bytes.fromhex(answer["frame_hex"])
        elif fault == "bit31":
            frame = gf.reply_frame(tag | 0x80000000, result | 0x80000000, body)
        elif fault == "wrong_tag":
            frame = gf.reply_frame(int(answer.get("tag", tag + 1)), result, body)
        elif fault == "mlen3":
            frame = gf.u32(tag) + gf.u32(3) + gf.u32(result)[:3]
        elif fault == "mlen_big":
            frame = gf.u32(tag) + gf.u32(0x800001) + gf.u32(result) + body
        elif fault == "short12":
            frame = gf.u32(tag) + gf.u32(4) + gf.u32(result)
        elif fault == "text_overrun":
            text = b'{"a": 1}'
            item = gf.u32(len(text) + 64) + text
            frame = gf.reply_frame(tag, result, item)
        elif fault == "not_json":
            frame = gf.reply_frame(tag, result, gf.text_item("this is not JSON"))
        elif fault == "not_utf8":
            frame = gf.reply_frame(tag, result, gf.text_item(b'{"Msg": "\xff\xfe\xc3"}'))
        self.record(event="reply", tag="0x%08X" % tag, result=result, fault=fault,
                    length=len(frame))
        if fault == "close":
            return False
        if fault == "close_mid":
            conn.sendall(frame[: max(1, len(frame) // 2)])
            return False
        if fault == "stall":
            self.stall(conn, answer.get("stall_ms", 30000))
            return False
        if fault == "split":
            pieces = max(1, int(answer.get("pieces", 4)))
            pause = answer.get("pause_ms", 20) / 1000.0
            step = max(1, -(-len(frame) // pieces))
            for off in range(0, len(frame), step):
                conn.sendall(frame[off:off + step])
                time.sleep(pause)
            return True
        conn.sendall(frame)
        return fault not in ("mlen3", "mlen_big")

    def stall(self, conn, stall_ms):
        # Sends nothing until the client gives up (or the stall ends); a test's time-out fires.
        deadline = time.monotonic() + stall_ms / 1000.0
        while time.monotonic() < deadline:
            conn.settimeout(max(0.01, min(0.2, deadline - time.monotonic())))
            try:
                if not conn.recv(1024):
                    return
            except (socket.timeout, ssl.SSLError):
                continue
            except OSError:
                return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--script")
    ap.add_argument("--records")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0,
                    help="port to listen on when it is free, else one the system chooses")
    ap.add_argument("--client-cert", choices=["none", "optional", "required"], default="none")
    ap.add_argument("--io-timeout", type=float, default=60.0)
    ap.add_argument("--nc-tun", help="TUN device that carries the full tunnel's packets")
    args = ap.parse_args()
    gateway_pki.ensure(args.workdir)
    if not args.records:
        args.records = os.path.join(args.workdir, "records.jsonl")
    gw = Gateway(args)

    port = args.port
    servers = []
    for host in args.host.split(","):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        srv = socket.socket(family, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            srv.bind((host, port))
        except OSError as e:
            if e.errno != errno.EADDRINUSE or servers or not args.port:
                raise
            srv.bind((host, 0))
        srv.listen(64)
        port = srv.getsockname()[1]
        servers.append(srv)
    # The kernel itself ends the process on SIGTERM, whichever thread takes it. A Python handler
    # runs only on the main thread, and when a connection's thread took the signal, the main
    # thread slept on in accept() and the gateway never ended.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    for srv in servers[1:]:
        threading.Thread(target=accept_loop, args=(gw, srv), daemon=True).start()
    print("PORT %d" % port, flush=True)
    accept_loop(gw, servers[0])


def accept_loop(gw, srv):
    while True:
        raw, peer = srv.accept()
        threading.Thread(target=gw.serve_connection, args=(raw, peer), daemon=True).start()


if __name__ == "__main__":
    main()
