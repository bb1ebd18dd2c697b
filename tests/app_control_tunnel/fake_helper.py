#!/usr/bin/env python3
"""A stand-in for the tunnel helper on its control link: started as the controller starts the
helper, with the core port and the controller's link port, it joins the controller through the
core's splice and answers each command from a script.

Usage: fake_helper.py <core port> <peer port> <log file> <script file>

The script is a JSON object: command -> list of actions, each a message (an object, sent as its
JSON text), {"raw": text} (the text sent as one message as it stands) or "close" (close the link
and end). Commands the script leaves out get the defaults below. Every message received is
appended to the log as one JSON line; {"event": "joined"} and {"event": "closed"} mark the link.
The helper ends when its link closes, as the real one does. Standard library only.
"""
import json
import os
import socket
import struct
import sys

DEFAULTS = {
    "utun_ping": [{"utun_cmd": "utun_ping", "utun_errcode": 0}],
    "utun_start": [{"utun_cmd": "utun_start", "utun_errcode": 0, "ifname": "utun1",
                    "utun_ipv4": "10.0.0.2", "utun_ipv6": "",
                    "dns": {"dns_global_appends": {"serviceid": "s1",
                                                   "servers": ["10.0.0.53"]}}}],
    "utun_stop": [{"utun_cmd": "utun_stop", "utun_errcode": 0}, "close"],
    "utun_alive": [{"utun_cmd": "utun_alive", "utun_errcode": 0}],
    "utun_clean": [{"utun_cmd": "utun_clean", "utun_errcode": 0}, "close"],
}


def log(path, obj):
    with open(path, "a") as out:
        out.write(json.dumps(obj, sort_keys=True) + "\n")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def frame(body):
    return struct.pack(">I", len(body)) + body


def main():
    core_port, peer_port, log_path, script_path = sys.argv[1:5]
    script = dict(DEFAULTS)
    if os.path.exists(script_path):
        with open(script_path) as f:
            script.update(json.load(f))
    conn = socket.create_connection(("127.0.0.1", int(core_port)), timeout=20)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    hello = json.dumps({"name": "utun_control", "peer_port": peer_port, "timeout": "10"})
    conn.sendall(b"PAIR" + frame(hello.encode()))
    log(log_path, {"event": "joined"})
    try:
        while True:
            (length,) = struct.unpack(">I", read_exact(conn, 4))
            message = json.loads(read_exact(conn, length).decode("utf-8"))
            log(log_path, message)
            for action in script.get(message.get("utun_cmd", ""), []):
                if action == "close":
                    raise EOFError()
                if isinstance(action, dict) and "raw" in action:
                    conn.sendall(frame(action["raw"].encode()))
                else:
                    conn.sendall(frame(json.dumps(action).encode()))
    except (EOFError, OSError):
        pass
    conn.close()
    log(log_path, {"event": "closed"})


if __name__ == "__main__":
    main()
