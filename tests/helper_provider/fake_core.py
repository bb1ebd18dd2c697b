#!/usr/bin/env python3
"""The client's core port as the tunnel helper meets it, scripted by a test.

Listens on 127.0.0.1 at the port of its first argument (none: one the system picks) and prints
"ACCEPT 127.0.0.1:<port>". Each
connection is told apart by its first four bytes:
  PAIR  the helper's control link: the handshake is printed, then every message it sends;
        the test writes the client's messages on it
  PTUN  the data channel: the handshake is printed, then every frame the helper sends; the
        test writes the core's reply and frames on it
  POST  a request to the local HTTP path: printed and answered with the reply the test set
A connection that ends before its first four bytes is printed as "short" with what it sent.
Every event is one JSON line on standard output with "event" and "t" (monotonic seconds).

Commands, one per line on standard input (each acknowledged with {"event": "done"}):
  ctl <hex>               writes the bytes on the control link
  ptun <hex> [<hex> ...]  writes each piece on the data channel, 50 ms apart
  post_reply <hex>|hold   the body of later POST answers; "hold" answers none
  close_ctl | close_ptun  closes that connection
  unlisten                stops listening; the connections made stay
  hold                    stops reading data frames
  digest <n>              reads on; the next n frames are printed as one sha256 of their bytes
It ends when its standard input closes. Standard library only.
"""
import asyncio
import hashlib
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from hv_peer_io import listen  # noqa: E402

MAX_BODY = 1 << 20


def say(event, **fields):
    fields["event"] = event
    fields["t"] = time.monotonic()
    sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
    sys.stdout.flush()


class Core:
    def __init__(self):
        self.ctl = None
        self.ptun = None
        self.post_reply = b'{"_errcode": 0}'
        # Data frames are read while set; "hold" clears it and the helper's writes back up.
        self.reading = asyncio.Event()
        self.reading.set()
        # [sha256, frames left]: the next frames are digested instead of reported one by one.
        self.digest = None
        self.server = None

    async def serve(self, reader, writer):
        try:
            try:
                magic = await reader.readexactly(4)
            except asyncio.IncompleteReadError as e:
                say("short", hex=e.partial.hex())
                return
            if magic == b"PAIR":
                await self.control(reader, writer)
            elif magic == b"PTUN":
                await self.data(reader, writer)
            elif magic == b"POST":
                await self.post(reader, writer)
            else:
                say("unknown", hex=magic.hex())
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def frame(reader):
        (n,) = struct.unpack(">I", await reader.readexactly(4))
        if n > MAX_BODY:
            raise ConnectionError("frame too long")
        return n, await reader.readexactly(n)

    async def control(self, reader, writer):
        _, body = await self.frame(reader)
        self.ctl = writer
        say("pair", handshake=json.loads(body))
        try:
            while True:
                _, body = await self.frame(reader)
                say("ctl", text=body.decode("utf-8", "replace"))
        finally:
            say("ctl_closed")

    async def data(self, reader, writer):
        _, body = await self.frame(reader)
        self.ptun = writer
        say("ptun", handshake=json.loads(body))
        try:
            while True:
                await self.reading.wait()
                n, body = await self.frame(reader)
                if self.digest is None:
                    say("frame", hex=(struct.pack(">I", n) + body).hex())
                    continue
                self.digest[0].update(struct.pack(">I", n) + body)
                self.digest[1] -= 1
                if self.digest[1] == 0:
                    say("digest", hex=self.digest[0].hexdigest())
                    self.digest = None
        finally:
            say("ptun_closed")

    async def post(self, reader, writer):
        head = b"POST" + await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                key, value = line.split(":", 1)
                headers[key.strip().lower()] = value.strip()
        length = min(int(headers.get("content-length", "0")), MAX_BODY)
        body = await reader.readexactly(length)
        say("post", path=path, headers=headers, body=body.decode("utf-8", "replace"))
        if self.post_reply is None:
            await reader.read()
            return
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(self.post_reply)
                     + self.post_reply)
        await writer.drain()

    async def command(self, words):
        written = None
        if words[0] == "ctl" and self.ctl is not None:
            # Taken before the write: nothing the helper does in answer can come earlier.
            written = time.monotonic()
            self.ctl.write(bytes.fromhex(words[1]))
            await self.ctl.drain()
        elif words[0] == "ptun" and self.ptun is not None:
            for i, piece in enumerate(words[1:]):
                if i > 0:
                    await asyncio.sleep(0.05)
                self.ptun.write(bytes.fromhex(piece))
                await self.ptun.drain()
        elif words[0] == "post_reply":
            self.post_reply = None if words[1] == "hold" else bytes.fromhex(words[1])
        elif words[0] == "hold":
            self.reading.clear()
        elif words[0] == "digest":
            self.digest = [hashlib.sha256(), int(words[1])]
            self.reading.set()
        elif words[0] == "close_ctl" and self.ctl is not None:
            self.ctl.close()
        elif words[0] == "close_ptun" and self.ptun is not None:
            self.ptun.close()
        elif words[0] == "unlisten" and self.server is not None:
            self.server.close()
        if written is None:
            say("done", command=words[0])
        else:
            say("done", command=words[0], written=written)


async def main():
    core = Core()
    # A port given may still carry the connections of a stand-in that stopped listening.
    sock = listen(backlog=8, port=int(sys.argv[1]) if len(sys.argv) > 1 else 0, reuse=True)
    server = await asyncio.start_server(core.serve, sock=sock)
    core.server = server
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().split()
        if words:
            await core.command(words)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
