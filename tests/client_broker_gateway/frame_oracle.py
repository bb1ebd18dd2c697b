#!/usr/bin/env python3
"""Decodes gateway frames with struct alone, as an oracle for the client's frame builder.

Reads lines "<schema> <hex>" from standard input; the schema names the body's items in order:
i (32-bit), q (64-bit), s (string item), d (byte-string item), c (a bare count word), t (32-byte
ticket), - (no item). Prints one JSON line per frame: {"tag", "length" (the header's field),
"items", "rest" (hex of the bytes after the items)} or {"error": ...}.
"""
import json
import struct
import sys


def counted(body, off):
    (n,) = struct.unpack_from(">I", body, off)
    start = off + 4
    data = body[start:start + n]
    if len(data) != n:
        raise ValueError("item of %d bytes runs past the frame" % n)
    pad = (-n) % 4
    padding = body[start + n:start + n + pad]
    return n, data, padding == b"\0" * pad, start + n + pad


def decode(schema, frame):
    tag, length = struct.unpack_from(">II", frame, 0)
    body = frame[8:]
    if len(body) != length:
        return {"error": "length field %d, body %d" % (length, len(body))}
    items, off = [], 0
    for kind in schema.strip("-"):
        if kind == "i":
            items.append(struct.unpack_from(">I", body, off)[0])
            off += 4
        elif kind == "q":
            items.append(struct.unpack_from(">Q", body, off)[0])
            off += 8
        elif kind == "c":
            items.append({"count": struct.unpack_from(">I", body, off)[0]})
            off += 4
        elif kind == "t":
            items.append(body[off:off + 32].hex())
            off += 32
        else:
            n, data, pad_ok, off = counted(body, off)
            value = data.decode("utf-8") if kind == "s" else data.hex()
            items.append({"n": n, "value": value, "pad_ok": pad_ok})
    return {"tag": "0x%08X" % tag, "length": length, "items": items, "rest": body[off:].hex()}


for line in sys.stdin:
    schema, _, hexed = line.strip().partition(" ")
    try:
        out = decode(schema, bytes.fromhex(hexed))
    except (ValueError, struct.error) as err:
        out = {"error": str(err)}
    print(json.dumps(out, sort_keys=True))
