#!/usr/bin/env python3
"""A slow client flood for the embedded HTTP server's tests (standard library only).

Usage: slowloris.py PORT COUNT
Keeps COUNT connections to 127.0.0.1:PORT, each with half a request head that grows by one byte
every 200 ms; a connection that the server closes is opened again at once. Prints "ready" once
COUNT connections were opened, then runs until it is terminated.
"""
import errno
import resource
import socket
import sys
import time

HEAD = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(3)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(HEAD)
        except OSError:
            pass
        s.setblocking(False)
        return s

    socks = [open_one() for _ in range(count)]
    print("ready", flush=True)
    while True:
        time.sleep(0.2)
        for i, s in enumerate(socks):
            alive = True
            try:
                if s.recv(1) == b"":
                    alive = False
            except BlockingIOError:
                pass
            except OSError:
                alive = False
            if alive:
                try:
                    s.send(b"a")
                except BlockingIOError:
                    pass
                except OSError as e:
                    alive = e.errno in (errno.EAGAIN, errno.EWOULDBLOCK)
            if not alive:
                s.close()
                socks[i] = open_one()


if __name__ == "__main__":
    main()
