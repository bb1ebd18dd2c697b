#!/usr/bin/env python3
"""Floods a loopback port as a careless or hostile local client would: connections that send
nothing, request heads that never end, and requests that declare large bodies. Prints "ready"
once every connection is open and every byte it meant to send was offered, then waits for a
line on its standard input (or its end) before it closes them all.

usage: port_flood.py PORT IDLE HUGE_HEADS BODIES
"""

import resource
import socket
import sys
import threading


def raise_descriptor_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need if hard == resource.RLIM_INFINITY else min(need, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.settimeout(10)
    return sock


def offer(sock, data):
    # The core may answer and close long before everything was sent: that is its right.
    try:
        sock.sendall(data)
    except OSError:
        pass


def main():
    port, idle, huge, bodies = (int(a) for a in sys.argv[1:5])
    raise_descriptor_limit(idle + huge + bodies + 64)
    socks = []
    for _ in range(idle):
        socks.append(connect(port))
    senders = []
    for _ in range(huge):
        sock = connect(port)
        socks.append(sock)
        head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (1 << 20)
        senders.append(threading.Thread(target=offer, args=(sock, head)))
    for i in range(bodies):
        sock = connect(port)
        socks.append(sock)
        # Half ask a path that takes no body for 4 MiB of one; half declare a command's largest
        # body and then send only part of it.
        if i % 2 == 0:
            request = b"POST /get_pac HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + b"p" * (4 << 20)
        else:
            request = (b"POST /_inner/cache/?action=set&key=k HTTP/1.1\r\nContent-Length: 1048576"
                       b"\r\n\r\n" + b"b" * (1 << 19))
        senders.append(threading.Thread(target=offer, args=(sock, request)))
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    print("ready", flush=True)
    sys.stdin.readline()
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
