#!/usr/bin/env python3
"""RFC 6455 echo server for the WebSocket client tests (standard library only).

Usage: ws_echo_server.py <port> [<certfile> <keyfile>]   (with the files it serves TLS)

Paths: "/" echoes every message (same opcode) and obeys a few text commands (below);
"/badkey" answers 101 with a wrong Sec-WebSocket-Accept; "/extra" sends a text frame "early"
in the same write as its 101 head; "/notfound" answers 404.
Commands: "frag" -> "a","b","c" as three fragments; "frag-ping" -> "a", a ping "p1", "b";
"ping" -> a ping "hello-ping"; "close" -> close 1001; "big" -> 300000 bytes binary;
"masked" -> a masked frame. After a pong the server sends "pong:<payload>".
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True, mask=False):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n <= 125:
        head += bytes([mbit | n])
    elif n <= 65535:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if mask:
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        head += key
    return head + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    b0, b1 = recv_exact(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exact(conn, 8))[0]
    if not b1 & 0x80:
        raise ValueError("client frame without mask")
    key = recv_exact(conn, 4)
    payload = bytes(b ^ key[i % 4] for i, b in enumerate(recv_exact(conn, n)))
    return b0 & 0x80, b0 & 0x0F, payload


def handle(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return
        head += chunk
    lines = head.split(b"\r\n")
    path = lines[0].split(b" ")[1].decode()
    headers = {}
    for line in lines[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            headers[k.strip().lower()] = v.strip()
    if path == "/notfound":
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] + GUID).digest())
    if path == "/badkey":
        accept = base64.b64encode(b"x" * 20)
    reply = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    if path == "/extra":
        reply += frame(1, b"early")
    conn.sendall(reply)
    while True:
        fin, op, payload = read_frame(conn)
        if op == 8:
            conn.sendall(frame(8, payload[:2]))
            return
        if op == 10:
            conn.sendall(frame(1, b"pong:" + payload))
            continue
        if op == 9:
            conn.sendall(frame(10, payload))
            continue
        if payload == b"frag":
            conn.sendall(frame(1, b"a", fin=False) + frame(0, b"b", fin=False) + frame(0, b"c"))
        elif payload == b"frag-ping":
            conn.sendall(frame(1, b"a", fin=False) + frame(9, b"p1") + frame(0, b"b"))
        elif payload == b"ping":
            conn.sendall(frame(9, b"hello-ping"))
        elif payload == b"close":
            conn.sendall(frame(8, b"\x03\xe9"))
            return
        elif payload == b"big":
            conn.sendall(frame(2, bytes(i & 0xFF for i in range(300000))))
        elif payload == b"masked":
            conn.sendall(frame(1, b"hidden", mask=True))
        else:
            conn.sendall(frame(op, payload))


def serve_one(conn, ctx):
    try:
        if ctx is not None:
            conn = ctx.wrap_socket(conn, server_side=True)
        handle(conn)
    except (EOFError, OSError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ctx = None
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve_one, args=(conn, ctx), daemon=True).start()


if __name__ == "__main__":
    main()
