"""Frame layout of the gateway protocol, written from the wire description alone.

Kept apart from the client's codec on purpose: the tests run frames of one implementation
through the other, so a bug shared by both cannot pass unnoticed.

Every number is a 4-byte big-endian word. A text item is a 4-byte length n, the n bytes and
zero padding up to a multiple of 4 counted from the start of the bytes.
"""

import json
import struct

LOCAL_MASK = 0x0FFF0000
MAX_REQUEST_BODY = 0x800000


def is_local(tag):
    return (tag & LOCAL_MASK) == LOCAL_MASK


def is_json_tag(tag):
    """JSON-body tags: the gateway session family 0x020002xx, local tags, identity tags."""
    return (tag & 0x0FFFFF00) == 0x02000200 or is_local(tag) or (tag & 0x11000000) == 0x11000000


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def text_item(data):
    """One text item; data is str (UTF-8) or bytes."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    pad = (-len(data)) % 4
    return u32(len(data)) + data + b"\0" * pad


def encode_items(items):
    """TLV items from a script: {"u32": n}, {"str": text}, {"hex": bytes as hex}, or
    {"list": [items...]} (a count followed by the items)."""
    out = b""
    for item in items:
        if "u32" in item:
            out += u32(int(item["u32"]))
        elif "str" in item:
            out += text_item(item["str"])
        elif "hex" in item:
            out += bytes.fromhex(item["hex"])
        elif "list" in item:
            out += u32(len(item["list"])) + encode_items(item["list"])
        else:
            raise ValueError("unknown TLV item %r" % (item,))
    return out


def reply_frame(tag, result, body=b""):
    """tag, mlen (everything after the mlen word), result, body."""
    return u32(tag) + u32(4 + len(body)) + u32(result) + body


def json_text(value):
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "), sort_keys=True)


class TextError(Exception):
    pass


def read_text(buf, off):
    """Returns (bytes, next offset, padding_ok). Raises TextError when the item runs past buf."""
    if off + 4 > len(buf):
        raise TextError("no room for the length word at %d" % off)
    (n,) = struct.unpack_from(">I", buf, off)
    start = off + 4
    if start + n > len(buf):
        raise TextError("text of %d bytes at %d runs past %d" % (n, start, len(buf)))
    end = start + n
    pad_end = min(start + n + ((-n) % 4), len(buf))
    pad_ok = pad_end - end == (-n) % 4 and all(b == 0 for b in buf[end:pad_end])
    return bytes(buf[start:end]), pad_end, pad_ok


def decode_request(tag, body):
    """A record of one request frame's body, as the tests read it back."""
    rec = {"tag": "0x%08X" % tag, "tag_value": tag, "body_len": len(body)}
    if is_json_tag(tag):
        rec["kind"] = "json"
        if not body:
            rec["json"] = None
            return rec
        try:
            raw, end, pad_ok = read_text(body, 0)
        except TextError as err:
            rec["error"] = str(err)
            rec["body_hex"] = body.hex()
            return rec
        rec["pad_ok"] = pad_ok
        rec["trailing"] = len(body) - end
        rec["text"] = raw.decode("utf-8", errors="replace")
        try:
            rec["json"] = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            rec["json_error"] = str(err)
    else:
        rec["kind"] = "binary"
        rec["body_hex"] = body.hex()
        if len(body) >= 32:
            rec["ticket_hex"] = body[:32].hex()
    return rec
