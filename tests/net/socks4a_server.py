#!/usr/bin/env python3
"""Minimal SOCKS4/4a CONNECT server for the proxy handshake tests (standard library only).

Usage: socks4a_server.py <port>. Dante has no SOCKS4a, so this one stands in for it.
"""
import socket
import struct
import sys
import threading


def read_until_zero(conn):
    data = b""
    while not data.endswith(b"\0"):
        chunk = conn.recv(1)
        if not chunk:
            raise EOFError
        data += chunk
    return data[:-1]


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(conn):
    try:
        head = b""
        while len(head) < 8:
            chunk = conn.recv(8 - len(head))
            if not chunk:
                return
            head += chunk
        ver, cmd, port = struct.unpack(">BBH", head[:4])
        ip = head[4:8]
        read_until_zero(conn)  # user id
        host = socket.inet_ntoa(ip)
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            host = read_until_zero(conn).decode()
        try:
            upstream = socket.create_connection((host, port), timeout=5)
            upstream.settimeout(None)
        except OSError:
            conn.sendall(b"\x00\x5b" + head[2:8])
            return
        conn.sendall(b"\x00\x5a" + head[2:8])
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
        pipe(conn, upstream)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(sys.argv[1])))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
