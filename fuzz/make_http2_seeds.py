#!/usr/bin/env python3
"""Writes the HTTP/2 seed inputs of fuzz_http2 into corpus/http2.

Each seed is what a client sends after the connection preface (the fuzz
target puts the preface in front): its SETTINGS, then requests as HEADERS
frames with plain (non-Huffman) HPACK literals, bodies as DATA frames, and a
few control frames.
"""
import os
import struct

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def integer(value, prefix, first):
    limit = (1 << prefix) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)

def literal(index, value):  # literal without indexing, name from the static table
    value = value.encode()
    return integer(index, 4, 0) + integer(len(value), 7, 0) + value

def named(name, value):  # literal without indexing, new name
    return b"\x00" + integer(len(name), 7, 0) + name.encode() + integer(len(value), 7, 0) + value.encode()

def indexed(index):
    return bytes([0x80 | index])

END_STREAM, END_HEADERS, PADDED, PRIORITY = 0x1, 0x4, 0x8, 0x20
AUTHORITY = literal(1, "127.0.0.1:47890")
SETTINGS = frame(4, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
ACK = frame(4, 1, 0)

def get(stream, path):
    return frame(1, END_HEADERS | END_STREAM, stream, indexed(2) + indexed(6) + literal(4, path) + AUTHORITY)

def post(stream, path, extra=b"", end=False):
    flags = END_HEADERS | (END_STREAM if end else 0)
    return frame(1, flags, stream, indexed(3) + indexed(6) + literal(4, path) + AUTHORITY + extra)

BODY = b'{"path":"a","arg":"b"}'
SEEDS = {
    "ping": SETTINGS + get(1, "/ping"),
    "multiplexed": SETTINGS + ACK + get(1, "/ping") + get(3, "/logs") + post(5, "/stop", end=True) + get(7, "/ping?x"),
    "start_json": SETTINGS + post(1, "/start", literal(31, "application/json") + literal(28, str(len(BODY))))
    + frame(0, END_STREAM, 1, BODY),
    "start_split_body": SETTINGS + post(1, "/start/x", named("expect", "100-continue"))
    + frame(0, 0, 1, BODY[:7]) + frame(0, 0, 1, BODY[7:]) + frame(0, END_STREAM, 1),
    "start_bad_type": SETTINGS + post(1, "/start", literal(31, "text/plain")) + frame(0, END_STREAM, 1, b'["a","b"]'),
    "start_bad_body": SETTINGS + post(1, "/start") + frame(0, END_STREAM, 1, b'{"path":5,"arg":"b"}'),
    "start_reset": SETTINGS + post(1, "/start") + frame(0, 0, 1, b'{"pa') + frame(3, 0, 1, struct.pack(">I", 8)),
    "start_too_long": SETTINGS + post(1, "/start", literal(28, "2000000")) + frame(0, END_STREAM, 1, b"{}"),
    "continuation": SETTINGS + frame(1, END_STREAM, 1, indexed(2) + indexed(6) + AUTHORITY)
    + frame(9, END_HEADERS, 1, literal(4, "/ping")),
    "padded_priority": SETTINGS + frame(1, END_HEADERS | END_STREAM | PADDED | PRIORITY, 1,
                                        bytes([3]) + struct.pack(">IB", 0, 15) + indexed(2) + indexed(6)
                                        + literal(4, "/logs") + AUTHORITY + b"\0\0\0"),
    "control_frames": SETTINGS + frame(6, 0, 0, b"12345678") + frame(8, 0, 0, struct.pack(">I", 1000))
    + frame(2, 0, 3, struct.pack(">IB", 1, 1)) + get(3, "/ping") + frame(7, 0, 0, struct.pack(">II", 0, 0)),
    "method_405": SETTINGS + post(1, "/ping", end=True)
    + frame(1, END_HEADERS | END_STREAM, 3, literal(2, "DELETE") + indexed(6) + literal(4, "/logs") + AUTHORITY),
    "head": SETTINGS + frame(1, END_HEADERS | END_STREAM, 1, literal(2, "HEAD") + indexed(6) + literal(4, "/ping") + AUTHORITY),
    "bad_frame": SETTINGS + frame(0, 0, 0, b"xx") + get(1, "/ping"),
    # Requests a web page makes: refused before any route.
    "foreign_authority": SETTINGS + frame(1, END_HEADERS | END_STREAM, 1, indexed(2) + indexed(6)
                                          + literal(4, "/logs") + literal(1, "rebind.test:47890")),
    "foreign_origin": SETTINGS + post(1, "/start", literal(31, "text/plain") + named("origin", "null"))
    + frame(0, END_STREAM, 1, BODY),
    # Bytes beyond a connection's allowance: the budget, shared by the
    # target's connections, fills.
    "start_large_body": SETTINGS + post(1, "/start", literal(31, "application/json") + literal(28, "40000"))
    + frame(0, 0, 1, b"{" + b" " * 16383) + frame(0, 0, 1, b" " * 16384) + frame(0, END_STREAM, 1, b" " * 7231 + b"}"),
    # An origin put in the HPACK table once, then referenced many times.
    "origin_repeated": SETTINGS + frame(1, END_HEADERS | END_STREAM, 1, indexed(2) + indexed(6) + literal(4, "/ping")
                                        + AUTHORITY + b"\x40" + integer(6, 7, 0) + b"origin"
                                        + integer(3000, 7, 0) + b"o" * 3000 + bytes([0xbe]) * 2000)
    + get(3, "/logs"),
}

def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "http2")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)

if __name__ == "__main__":
    main()
