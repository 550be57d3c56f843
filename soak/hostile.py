"""Hostile inputs against the running service: each case with the reply or
the closing it must get. After all of them ping still answers, the service
process still runs, and its open descriptors are back at their level before
the table. Last, a program writes 64 MiB without a line feed: the service
answers meanwhile and its memory stays bounded.

An HTTP/1 case gives the bytes sent and the replies expected, each as its
exact status line and body, then whether the service closes the connection
("closed") or keeps it ("open"). An HTTP/2 case gives the frames sent after
the preface and the client's SETTINGS, and either the GOAWAY error code the
session must end with, or the status and body of one stream; "no reply"
means the connection ends with nothing but the server's own SETTINGS.
"""

import json
import random
import sys
import threading
import time

import client as c
import running_service as service
from running_service import DEMO, DIGEST, SERVICE_PID


OK = "HTTP/1.1 200 OK"
BAD = "HTTP/1.1 400 Bad Request"
TOO_LARGE = b"Request body is too large: the limit is 1048576 bytes"
PING = c.get("/ping")
NO_ERROR, PROTOCOL_ERROR, FRAME_SIZE_ERROR, COMPRESSION_ERROR = 0, 1, 6, 9
ANY = "any"
FORBIDDEN = "HTTP/1.1 403 Forbidden"
REFUSED_HOST = (FORBIDDEN, b"Request refused: the Host header does not name this server")
REFUSED_ORIGIN = (FORBIDDEN, b"Request refused: the Origin header does not name this server")
REFUSED_AUTHORITY = b"Request refused: the :authority header does not name this server"


def random_bytes(seed, n):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


def chunked_start(chunks):
    return (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + chunks)


def head_of(total):
    """GET /ping whose head (request line to the empty line) is `total` bytes."""
    start = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: "
    return start + b"a" * (total - len(start) - 4) + b"\r\n\r\n"


def fields(n):
    """GET /ping with n header fields, Host among them."""
    return b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(b"x-%d: y\r\n" % i for i in range(n - 1)) + b"\r\n"


def target(n):
    path = b"/ping/" + b"a" * (n - 6)
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


TWO_MIB = b"[" + b" " * (2 * 1024 * 1024 - 2) + b"]"
BAD_CHUNK = b"Request body read error: Invalid character in chunk size"

# (name, bytes sent, [(status line, body)...], "closed" | "open", half-close after sending)
H1_CASES = [
    ("random bytes, seed 1", random_bytes(1, 4096), [(BAD, b"")], "closed", False),
    ("random bytes, seed 2", random_bytes(2, 65536), [(BAD, b"")], "closed", False),
    ("TLS client hello", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + random_bytes(3, 160), [(BAD, b"")],
     "closed", False),
    ("NUL inside a header value", c.get("/ping", b"X: a\x00b\r\n"), [(BAD, b"")], "closed", False),
    ("header line without a colon", c.get("/ping", b"no colon\r\n"), [(BAD, b"")], "closed", False),
    # One answer to which host a request is for (RFC 9112 sections 3.2, 2.2).
    ("HTTP/1.1 without Host", b"GET /ping HTTP/1.1\r\n\r\n", [(BAD, b"")], "closed", False),
    ("two Host fields", c.get("/ping", b"Host: example.org\r\n"), [(BAD, b"")], "closed", False),
    ("a bare CR in the head", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\rX: y\r\n\r\n", [(BAD, b"")], "closed",
     False),
    ("HTTP/1.0 without Host", b"GET /ping HTTP/1.0\r\n\r\n", [(OK, DIGEST)], "closed", False),
    # Requests made by web pages: refused before any route, the connection
    # handled as after any other refusal.
    ("a foreign Host", b"GET /logs HTTP/1.1\r\nHost: rebind.test:47890\r\n\r\n", [REFUSED_HOST], "open", False),
    ("Host with another port", b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", [REFUSED_HOST], "open",
     False),
    ("Host localhost with the service's port", b"GET /ping HTTP/1.1\r\nHost: LOCALHOST:47890\r\n\r\n",
     [(OK, DIGEST)], "open", False),
    ("stop from another origin, with a body", c.post("/stop", b"hello", b"text/plain",
                                                     b"Origin: http://evil.test:8000\r\n"), [REFUSED_ORIGIN],
     "open", False),
    ("start from an opaque origin", c.post("/start", b'{"path":"a","arg":"b"}', extra=b"Origin: null\r\n"),
     [REFUSED_ORIGIN], "open", False),
    ("start from a rebound page", c.post("/start", b"{", extra=b"Origin: http://rebind.test:47890\r\n"),
     [REFUSED_ORIGIN], "open", False),
    ("refused origin with 100-continue",
     c.post("/start", b"{}", extra=b"Origin: null\r\nExpect: 100-continue\r\n")[:-2], [REFUSED_ORIGIN], "closed",
     False),
    ("the service's own origin", c.get("/ping", b"Origin: http://127.0.0.1:47890\r\n"), [(OK, DIGEST)], "open",
     False),
    ("version HTTP/2.0 on a request line", b"GET /ping HTTP/2.0\r\n\r\n", [(BAD, b"")], "closed", False),
    ("content-length with transfer-encoding",
     b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     [(BAD, b"")], "closed", False),
    ("two different content-lengths",
     b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     [(BAD, b"")], "closed", False),
    ("content-length not a number", b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\nab",
     [(BAD, b"")], "closed", False),
    ("invalid chunk size in a start body", chunked_start(b"zz\r\n{}\r\n0\r\n\r\n"), [(BAD, BAD_CHUNK)],
     "closed", False),
    ("chunk size overflow in a start body", chunked_start(b"fffffffffffffffffff\r\n{}\r\n0\r\n\r\n"),
     [(BAD, b"Request body read error: Chunk size overflow")], "closed", False),
    ("invalid chunk size in a body nobody reads",
     b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", [(OK, b"")], "closed",
     False),
    ("start body cut short, then the end of the stream",
     c.post("/start", b'{"path":"a","arg":"b"}')[:-5],
     [(BAD, b"Request body read error: connection closed before the end of the body")], "closed", True),
    ("100 header fields", fields(100), [(OK, DIGEST)], "open", False),
    ("101 header fields", fields(101), [("HTTP/1.1 431 Request Header Fields Too Large", b"")], "closed", False),
    ("head of 417,792 bytes", head_of(417_792), [(OK, DIGEST)], "open", False),
    ("head of 417,793 bytes", head_of(417_793), [("HTTP/1.1 431 Request Header Fields Too Large", b"")],
     "closed", False),
    ("head of 4 MiB", head_of(4 * 1024 * 1024), [("HTTP/1.1 431 Request Header Fields Too Large", b"")],
     "closed", False),
    ("target of 65,534 bytes", target(65_534), [(OK, DIGEST)], "open", False),
    ("target of 65,535 bytes", target(65_535), [("HTTP/1.1 414 URI Too Long", b"")], "closed", False),
    ("start body of 2 MiB", c.post("/start", TWO_MIB), [("HTTP/1.1 413 Payload Too Large", TOO_LARGE)],
     "closed", False),
    ("chunked start body of 2 MiB", chunked_start(b"%x\r\n" % len(TWO_MIB) + TWO_MIB + b"\r\n0\r\n\r\n"),
     [("HTTP/1.1 413 Payload Too Large", TOO_LARGE)], "closed", False),
    ("100-continue with a refused content-type",
     c.post("/start", b"{}", b"text/plain", b"Expect: 100-continue\r\n")[:-2],
     [("HTTP/1.1 415 Unsupported Media Type", b"The request's content-type is not supported")], "closed", False),
    ("ping, then garbage on the same connection", PING + b"\x01\x02\x03\r\n\r\n",
     [(OK, DIGEST), (BAD, b"")], "closed", False),
    ("preface cut short, then the end of the stream", c.PREFACE[:16], [], "closed", True),
    ("head cut short, then the end of the stream", b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", [], "closed", True),
    ("a bad preface is a bad HTTP/1 request", b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", [(BAD, b"")], "closed", False),
]


def h2_headers(stream, method, path, extra=(), end_stream=True, authority=b"127.0.0.1"):
    flags = c.END_HEADERS | (c.END_STREAM if end_stream else 0)
    return c.frame(c.HEADERS, flags, stream, c.h2_request_block(method, path, extra, authority))


def random_frames(seed):
    rng = random.Random(seed)
    out = b""
    for _ in range(20):
        payload = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
        out += c.frame(rng.randrange(10), rng.randrange(256), rng.randrange(8), payload)
    return out


START_2MIB = (h2_headers(1, b"POST", b"/start", [(b"content-type", b"application/json"),
                                                  (b"content-length", b"%d" % len(TWO_MIB))], end_stream=False)
              + c.frame(c.DATA, 0, 1, TWO_MIB[:16384]))

# (name, bytes after the client's SETTINGS, expected, half-close after sending)
# expected: ("goaway", code or ANY), ("stream", id, status, body), ("reset", id, code), ("no reply",)
H2_CASES = [
    ("GET /ping", h2_headers(1, b"GET", b"/ping"), ("stream", 1, "200", DIGEST), False),
    ("DATA frame of 16,385 bytes", h2_headers(1, b"POST", b"/stop", end_stream=False) +
     c.frame(c.DATA, 0, 1, b"x" * 16385), ("goaway", FRAME_SIZE_ERROR), False),
    ("HEADERS frame of 16,385 bytes", c.frame(c.HEADERS, c.END_HEADERS, 1, b"\x00" * 16385),
     ("goaway", FRAME_SIZE_ERROR), False),
    ("frame header announcing 16,777,215 bytes", c.frame(c.DATA, 0, 1, b"", length=0xFFFFFF),
     ("goaway", FRAME_SIZE_ERROR), False),
    ("SETTINGS of 7 bytes", c.frame(c.SETTINGS, 0, 0, b"\x00" * 7), ("goaway", FRAME_SIZE_ERROR), False),
    ("PING of 7 bytes", c.frame(c.PING, 0, 0, b"\x00" * 7), ("goaway", FRAME_SIZE_ERROR), False),
    ("frame cut short, then the end of the stream", c.frame(c.PING, 0, 0, b"", length=8) + b"\x00" * 3,
     ("no reply",), True),
    ("DATA on stream 0", c.frame(c.DATA, 0, 0, b"abc"), ("goaway", PROTOCOL_ERROR), False),
    ("connection WINDOW_UPDATE of 0", c.frame(c.WINDOW_UPDATE, 0, 0, b"\x00\x00\x00\x00"),
     ("goaway", PROTOCOL_ERROR), False),
    ("header block cut inside a string", c.frame(c.HEADERS, c.END_HEADERS | c.END_STREAM, 1,
                                                 b"\x00\x07:method\x7f"), ("goaway", COMPRESSION_ERROR), False),
    ("header block with index 0", c.frame(c.HEADERS, c.END_HEADERS | c.END_STREAM, 1, b"\x80"),
     ("goaway", COMPRESSION_ERROR), False),
    ("random frames, seed 1", random_frames(1), ("goaway", ANY), False),
    ("random frames, seed 2", random_frames(2), ("goaway", ANY), False),
    # nghttp2's own defences: each ends the session.
    ("HEADERS followed by 50 CONTINUATION frames",
     c.frame(c.HEADERS, 0, 1, c.h2_request_block(b"GET", b"/ping")) +
     b"".join(c.frame(9, 0, 1, c.hpack_literal(b"x-a", b"b")) for _ in range(50)), ("ends",), False),
    ("20,000 SETTINGS frames", c.frame(c.SETTINGS, 0, 0, b"") * 20000, ("ends",), False),
    ("3,000 streams opened and reset at once", b"".join(
        h2_headers(2 * i + 1, b"GET", b"/ping") + c.frame(c.RST_STREAM, 0, 2 * i + 1, b"\x00\x00\x00\x08")
        for i in range(3000)), ("goaway", ANY), False),
    ("start body of 2 MiB", START_2MIB, ("stream", 1, "413", TOO_LARGE), False),
    ("a foreign :authority", h2_headers(1, b"GET", b"/logs", authority=b"rebind.test:47890"),
     ("stream", 1, "403", REFUSED_AUTHORITY), False),
    ("a foreign host without :authority", h2_headers(1, b"GET", b"/logs", [(b"host", b"evil.test")], authority=None),
     ("stream", 1, "403", REFUSED_HOST[1]), False),
    ("stop from another origin", h2_headers(1, b"POST", b"/stop", [(b"origin", b"http://evil.test:8000")]),
     ("stream", 1, "403", REFUSED_ORIGIN[1]), False),
    ("the service's own origin and authority", h2_headers(1, b"GET", b"/ping", [(b"origin", b"http://localhost:47890")],
                                                          authority=b"localhost:47890"),
     ("stream", 1, "200", DIGEST), False),
    ("neither :authority nor host", h2_headers(1, b"GET", b"/ping", authority=None), ("reset", 1, PROTOCOL_ERROR),
     False),
    ("start body reset midway, then ping on the same connection",
     h2_headers(1, b"POST", b"/start", [(b"content-type", b"application/json")], end_stream=False) +
     c.frame(c.DATA, 0, 1, b'{"path":') + c.frame(c.RST_STREAM, 0, 1, b"\x00\x00\x00\x08") +
     h2_headers(3, b"GET", b"/ping"), ("stream", 3, "200", DIGEST), False),
]

failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what, flush=True)


def send_all_while_reading(sock, data):
    """Sends in a thread: a reply may come (and the service may stop
    reading) before the whole request is out."""
    def push():
        try:
            sock.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=push, daemon=True)
    t.start()
    return t


def run_h1(name, data, replies, end, half_close):
    with c.connect(15) as s:
        sender = send_all_while_reading(s, data)
        if half_close:
            sender.join()
            s.shutdown(c.socket.SHUT_WR)
        r = c.Reader(s)
        for status, body in replies:
            reply = c.read_reply(r)
            if reply.status_line != status or reply.body != body:
                return f"got {reply!r}, expected {status!r} {body[:80]!r}"
            if reply.status_line.startswith("HTTP/1.1 100"):
                return "interim 100 Continue sent"
        if end == "closed" and not r.at_end():
            return "connection left open"
        if end == "open":
            s.sendall(PING)
            reply = c.read_reply(r)
            if reply.body != DIGEST:
                return f"ping after the case on the same connection: {reply!r}"
    return None


def run_h2(name, data, expected, half_close):
    with c.h2_open() as s:
        s.settimeout(15)
        sender = send_all_while_reading(s, data)
        if half_close:
            sender.join()
            s.shutdown(c.socket.SHUT_WR)
        r = c.Reader(s)
        frames = []
        try:
            if expected[0] == "stream":
                c.h2_read_until(r, c.stream_ended(expected[1]), frames)
            elif expected[0] == "reset":
                c.h2_read_until(r, lambda fs: fs[-1][0] in (c.RST_STREAM, c.GOAWAY), frames)
            elif expected[0] == "ends":
                c.h2_read_until(r, lambda fs: False, frames)
            else:
                c.h2_read_until(r, lambda fs: fs[-1][0] == c.GOAWAY, frames)
        except c.Closed:
            if expected[0] == "ends":
                frames.append("end")
        except ConnectionResetError:
            if expected[0] == "ends":
                frames.append("end")
        kinds = [f if f == "end" else c.FRAME_NAMES.get(f[0], f[0]) for f in frames]
        if expected[0] == "reset":
            resets = [f for f in frames if f[0] == c.RST_STREAM and f[2] == expected[1]]
            if not resets or int.from_bytes(resets[0][3], "big") != expected[2] or \
                    any(f[0] in (c.HEADERS, c.DATA) and f[2] == expected[1] for f in frames):
                return f"stream {expected[1]}: expected a reset with code {expected[2]}; frames {kinds}"
            return None
        if expected[0] == "stream":
            got = c.h2_stream_reply(frames, expected[1])
            if got != (expected[2], expected[3]):
                return f"stream {expected[1]}: got {got[0]!r} {got[1][:80]!r}; frames {kinds}"
            return None
        if expected[0] == "ends":
            if frames[-1:] != ["end"]:
                return f"the connection did not end; frames {kinds[:10]}"
            if any(f[0] in (c.HEADERS, c.DATA) for f in frames[:-1]):
                return f"a reply on a refused connection; frames {kinds[:10]}"
            return None
        code = c.goaway_code(frames)
        if expected[0] == "goaway":
            if code is None or (expected[1] != ANY and code != expected[1]):
                return f"GOAWAY code {code}, expected {expected[1]}; frames {kinds}"
        elif expected[0] == "no reply" and any(f[0] not in (c.SETTINGS, c.WINDOW_UPDATE) for f in frames):
            return f"frames {kinds}"

        if not r.at_end():
            return "connection left open"
    return None


def flood(n):
    """n connections opened and dropped: at once, after part of a request,
    after the HTTP/2 preface, after a whole request without reading the
    reply (all with an orderly end), and every tenth reset right after its
    reply was read."""
    rng = random.Random(5)
    for i in range(n):
        try:
            s = c.connect(15)
            if i % 10 == 9:
                s.sendall(PING)
                c.read_reply(c.Reader(s))
                c.reset_close(s)
                continue
            kind = i % 4
            if kind == 1:
                s.sendall(PING[:rng.randrange(1, len(PING))])
            elif kind == 2:
                s.sendall(c.PREFACE)
            elif kind == 3:
                s.sendall(PING)
            s.close()
        except (OSError, c.Closed) as e:
            return f"connection {i}: {e!r}"
    return None


def reset_before_accept(n):
    """Connections reset before the service can have taken them: each later
    connection must still be served."""
    for i in range(n):
        s = c.connect(15)
        c.reset_close(s)
        reply, _ = c.exchange(PING, 15)
        if reply.body != DIGEST:
            return f"ping after reset {i}: {reply!r}"
    return None


def endless_line():
    """A program that writes 64 MiB without a line feed, then one short line:
    the service answers all the while, its memory stays well below the size
    of that line, and logs holds the line's newest 64 KiB pieces, then the
    short line."""
    before = c.peak_memory(SERVICE_PID)
    arg = "repeat:67108864:x;hex:0a;text:end"
    reply, _ = c.exchange(c.post("/start", json.dumps({"path": DEMO, "arg": arg}).encode()))
    if reply.status_line != OK or reply.body != b"":
        return f"start: {reply!r}"
    want = (b"x" * 65536 + b"\n\n") * 99 + b"end\n"
    deadline = time.monotonic() + 120
    while True:
        reply, _ = c.exchange(PING)
        if reply.body != DIGEST:
            return f"ping while the line was written: {reply!r}"
        logs, _ = c.exchange(c.get("/logs"))
        if logs.body == want:
            break
        if len(logs.body) > 100 * (65536 + 2):
            return f"a logs reply of {len(logs.body)} bytes"
        if time.monotonic() > deadline:
            return f"logs never ended in the line's pieces and its end: {logs.body[:80]!r}...{logs.body[-80:]!r}"
        time.sleep(0.5)
    grown = c.peak_memory(SERVICE_PID) - before
    print(f"64 MiB without a line feed: the service's peak memory grew by {grown / 2**20:.1f} MiB "
          f"(from {before / 2**20:.1f} MiB)", flush=True)
    c.exchange(c.post("/stop", b""))
    if grown >= 64 * 1024 * 1024:
        return f"the service's peak memory grew by {grown} bytes"
    return None


def run_table():
    """Every case once; returns how many behaved as expected."""
    passed = 0
    cases = [(f"HTTP/1 {name}", lambda a=a: run_h1(*a)) for a in H1_CASES for name in [a[0]]]
    cases += [(f"HTTP/2 {name}", lambda a=a: run_h2(*a)) for a in H2_CASES for name in [a[0]]]
    cases += [("3,000 connections opened and dropped", lambda: flood(3000)),
              ("5 connections reset before they are accepted", lambda: reset_before_accept(5))]
    for name, run in cases:
        try:
            problem = run()
        except (OSError, c.Closed) as e:
            problem = repr(e)
        if problem:
            fail(f"{name}: {problem}")
        else:
            passed += 1
    return passed, len(cases)


def main():
    # The first pass also makes whatever the service creates once (per
    # thread, per protocol); the descriptors are compared across the second.
    first, total = run_table()
    time.sleep(2)
    baseline = service.descriptor_counts()
    second, _ = run_table()
    if not c.alive(SERVICE_PID):
        fail("the service process ended")
        return 1
    reply, _ = c.exchange(PING)
    if reply.status_line != OK or reply.body != DIGEST:
        fail(f"ping after the table: {reply!r}")
    _, leak = service.descriptors_back("fds across the second pass", baseline)
    if leak:
        fail(leak)
    problem = endless_line()
    if problem:
        fail(f"64 MiB without a line feed: {problem}")
    print(f"hostile inputs: {first} and {second} of {total} cases as expected in two passes, "
          f"{len(failures)} failures", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
