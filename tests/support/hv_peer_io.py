"""Pieces shared by the scripted python3 peers of the tests: a listener that says where it
listens ("ACCEPT 127.0.0.1:<port>"), exact reads, and JSON lines on standard output.
Standard library only."""
import json
import socket
import sys


def listen(backlog=1, port=0):
    """A listener on 127.0.0.1 at the port (0: one the system picks); its port is printed."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", port))
    server.listen(backlog)
    sys.stdout.write("ACCEPT 127.0.0.1:%d\n" % server.getsockname()[1])
    sys.stdout.flush()
    return server


def accept(server):
    """The next connection, with a read time-out and no delay on small writes."""
    conn, _ = server.accept()
    conn.settimeout(20)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def read_exact(conn, n):
    """n bytes; EOFError(bytes read) when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError(len(data))
        data += chunk
    return data


def say(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()
