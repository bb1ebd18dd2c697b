#!/usr/bin/env python3
"""Checks the test gateway's own TLS options with Python's ssl module as the client: the
two-way marker byte, optional and required client certificates, the server name record, the
second certificate, one port on several addresses answering by address, a session reset taken
once by connections that come together, and an end on SIGTERM whichever thread takes it. Exit
status 0 when all hold; run by the gateway test suite."""

import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gateway_frames as gf  # noqa: E402


def start(workdir, mode, extra=()):
    run = tempfile.mkdtemp(dir=workdir)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "hv_test_gateway.py"),
                             "--workdir", workdir, "--records", os.path.join(run, "rec.jsonl"),
                             "--client-cert", mode, *extra], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline().split()[1])
    return proc, port, os.path.join(run, "rec.jsonl")


def ended_on_signal(proc, thread=None):
    """Sends the gateway SIGTERM (by a thread's id when given, which makes the kernel hand it to
    that thread); whether it ended within ten seconds (else it is killed)."""
    os.kill(thread or proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=10)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def exchange(port, workdir, marker, cert, sni="gateway.test", host="127.0.0.1"):
    ctx = ssl.create_default_context(cafile=os.path.join(workdir, "ca.pem"))
    if cert:
        ctx.load_cert_chain(os.path.join(workdir, "client.pem"), os.path.join(workdir, "client.key"))
    raw = socket.create_connection((host, port), timeout=10)
    if marker:
        raw.sendall(bytes([0xFE]))
    conn = ctx.wrap_socket(raw, server_hostname=sni)
    body = gf.text_item('{"a": 1}')
    conn.sendall(struct.pack(">II", 0x02000202, len(body)) + body)
    head = conn.recv(12)
    der = conn.getpeercert(binary_form=True)
    conn.close()
    return struct.unpack(">III", head), der


def all_answered(port, workdir, count):
    """Opens count connections, then sends one frame on each at once; true when all answer."""
    ctx = ssl.create_default_context(cafile=os.path.join(workdir, "ca.pem"))
    conns = [ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                             server_hostname="gateway.test") for _ in range(count)]
    body = gf.text_item('{"a": 1}')
    frame = struct.pack(">II", 0x02000202, len(body)) + body
    go = threading.Barrier(count)
    answered = []

    def one(conn):
        go.wait()
        try:
            conn.sendall(frame)
            answered.append(len(conn.recv(12)) == 12)
        except OSError:
            answered.append(False)
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(c,)) for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answered.count(True) == count


def records(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def main():
    failures = []
    checks = []

    def check(what, ok):
        checks.append(what)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as workdir:
        proc, port, rec = start(workdir, "required")
        try:
            (tag, mlen, result), _ = exchange(port, workdir, marker=True, cert=True)
            check("reply header", (tag, result) == (0x02000202, 0) and mlen >= 8)
            tls = [r for r in records(rec) if r["event"] == "tls"][-1]
            check("marker recorded", tls["marker"] is True)
            check("client cert recorded", tls["client_cert"] == "hv-test-user")
            check("sni recorded", tls["sni"] == "gateway.test")
            try:
                exchange(port, workdir, marker=False, cert=False)
                check("required client cert refused", False)
            except (ssl.SSLError, OSError):
                check("required client cert refused", True)
        finally:
            check("the gateway ends on SIGTERM", ended_on_signal(proc))

        proc, port, rec = start(workdir, "optional")
        try:
            _, der = exchange(port, workdir, marker=False, cert=False)
            tls = [r for r in records(rec) if r["event"] == "tls"][-1]
            check("optional without cert", tls["client_cert"] is None and tls["marker"] is False)
            _, alt_der = exchange(port, workdir, marker=False, cert=True, sni="alt.gateway.test")
            check("second certificate", alt_der != der)
            check("second certificate recorded",
                  [r for r in records(rec) if r["event"] == "tls"][-1]["server_cert"] == "alt")
        finally:
            check("the gateway ends on SIGTERM", ended_on_signal(proc))

        script = os.path.join(workdir, "by_local.json")
        with open(script, "w") as f:
            json.dump({"replies": {"0x02000202": {"by_local": {"127.0.0.3": {"result": 3}},
                                                  "else": {"result": 2}}}}, f)
        proc, port, rec = start(workdir, "none",
                                ["--host", "127.0.0.2,127.0.0.3", "--script", script])
        try:
            results = [exchange(port, workdir, False, False, host=h)[0][2]
                       for h in ("127.0.0.2", "127.0.0.3")]
            check("answers by address", results == [2, 3])
            check("address recorded", [r["local"] for r in records(rec)
                                       if r["event"] == "frame"] == ["127.0.0.2", "127.0.0.3"])
        finally:
            check("the gateway ends on SIGTERM", ended_on_signal(proc))

        script = os.path.join(workdir, "by_field.json")
        with open(script, "w") as f:
            json.dump({"replies": {"0x02000202": {"by_field": "a", "cases": {"1": {"result": 4}},
                                                  "else": {"result": 5}}}}, f)
        proc, port, rec = start(workdir, "none", ["--script", script])
        try:
            check("answers by a request field", exchange(port, workdir, False, False)[0][2] == 4)
            with open(script, "w") as f:
                json.dump({"replies": {"0x02000202": {"by_field": "a", "cases": {"2": {"result": 4}},
                                                      "else": {"result": 5}}}}, f)
            check("other field values take else",
                  exchange(port, workdir, False, False)[0][2] == 5)
        finally:
            check("the gateway ends on SIGTERM", ended_on_signal(proc))

        # SIGTERM taken by a connection's thread, not the main one, still ends the gateway.
        proc, port, rec = start(workdir, "none")
        held = socket.create_connection(("127.0.0.1", port), timeout=10)
        workers = []
        try:
            for _ in range(1000):
                workers = [int(t) for t in os.listdir("/proc/%d/task" % proc.pid)
                           if int(t) != proc.pid]
                if workers:
                    break
                time.sleep(0.01)
            check("a thread serves the connection", bool(workers))
        finally:
            check("the gateway ends on SIGTERM to a connection's thread",
                  ended_on_signal(proc, workers[0] if workers else None))
            held.close()

        # A reset of the sessions asked for just before several connections send their first
        # frame together: every one of them is answered.
        script = os.path.join(workdir, "reset.json")
        with open(script, "w") as f:
            json.dump({}, f)
        proc, port, rec = start(workdir, "none", ["--script", script])
        try:
            for _ in range(10):
                open(script + ".reset", "w").close()
                check("every frame answered after a reset", all_answered(port, workdir, 32))
                check("the reset taken once", not os.path.exists(script + ".reset"))
        finally:
            check("the gateway ends on SIGTERM", ended_on_signal(proc))

    for what in failures:
        print("FAILED:", what)
    print("%d passed, %d failed" % (len(checks) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
