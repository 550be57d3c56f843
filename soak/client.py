"""Small raw-socket clients for the control interface: HTTP/1 requests and
replies read byte for byte, HTTP/2 frames built by hand, and the measures
taken from /proc. Only the standard library: nothing to install."""

import os
import socket
import struct
import time

HOST, PORT = "127.0.0.1", 47890
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Closed(Exception):
    """The service closed the connection where a reply was due."""


def connect(timeout=30.0):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset_close(s):
    """Closes with a reset instead of an orderly end (SO_LINGER 0)."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class Reader:
    """Buffered reads over one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed("connection closed")
        self.buf += chunk

    def exactly(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def until(self, marker):
        while marker not in self.buf:
            self._more()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def at_end(self, timeout=10.0):
        """True when the peer ends the stream, with nothing more to read,
        within `timeout` seconds."""
        if self.buf:
            return False
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


class Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        return values[0] if len(values) == 1 else values or None

    def __repr__(self):
        return f"Reply({self.status_line!r}, {self.headers!r}, {self.body[:200]!r})"


def read_reply(reader, head_request=False):
    head = reader.until(b"\r\n\r\n").decode("latin-1")
    lines = head[:-4].split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.lower(), value.strip()))
    length = [int(v) for n, v in headers if n == "content-length"]
    body = b"" if head_request or not length else reader.exactly(length[0])
    return Reply(lines[0], headers, body)


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"


def post(path, body, content_type=b"application/json", extra=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


def exchange(request, timeout=30.0, want_end=False):
    """One request on a new connection: (reply, whether the service then
    closed it; only looked at with want_end)."""
    with connect(timeout) as s:
        s.sendall(request)
        r = Reader(s)
        reply = read_reply(r)
        return reply, r.at_end() if want_end else None


# --- HTTP/2 by hand ---------------------------------------------------------
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
FRAME_NAMES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE",
               6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}


def frame(kind, flags, stream, payload, length=None):
    n = len(payload) if length is None else length
    return struct.pack(">I", n)[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name, value):
    """Literal header field without indexing, new name, no Huffman coding."""
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def h2_request_block(method, path, extra=(), authority=b"127.0.0.1"):
    """A request's header block; no :authority when `authority` is None."""
    block = hpack_literal(b":method", method) + hpack_literal(b":scheme", b"http") + hpack_literal(b":path", path)
    if authority is not None:
        block += hpack_literal(b":authority", authority)
    for name, value in extra:
        block += hpack_literal(name, value)
    return block


def h2_open(settings=b""):
    """A connection past the preface and the client's SETTINGS."""
    s = connect()
    s.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
    return s


def read_frame(reader):
    head = reader.exactly(9)
    length = int.from_bytes(head[:3], "big")
    kind, flags = head[3], head[4]
    stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
    return kind, flags, stream, reader.exactly(length)


STATIC_STATUS = {8: "200", 9: "204", 10: "206", 11: "304", 12: "400", 13: "404", 14: "500"}


def status_of(block):
    """:status from the first field of a server's header block, as nghttp2
    writes it: an indexed static entry, or a literal with the :status name
    and a plain value (three digits never shrink under Huffman coding)."""
    first = block[0]
    if first & 0x80:
        return STATIC_STATUS.get(first & 0x7F, "?")
    if (first & 0xC0 == 0x40 and (first & 0x3F) in STATIC_STATUS) or (first & 0xF0 == 0 and (first & 0x0F) in STATIC_STATUS):
        n = block[1]
        if n & 0x80:
            return "?"
        return block[2:2 + n].decode()
    return "?"


def h2_read_until(reader, want, frames=None):
    """Reads frames until `want(frames)` holds; returns every frame read
    (also kept in `frames` when given, should the reading fail).
    Acknowledges the server's SETTINGS as a client must."""
    frames = [] if frames is None else frames
    while True:
        f = read_frame(reader)
        frames.append(f)
        if f[0] == SETTINGS and not f[1] & ACK:
            try:
                reader.sock.sendall(frame(SETTINGS, ACK, 0, b""))
            except OSError:
                pass  # the test already ended its side
        if want(frames):
            return frames


def h2_stream_reply(frames, stream):
    """(status, body) of one stream from the frames read."""
    status, body = None, b""
    for kind, _, sid, payload in frames:
        if sid != stream:
            continue
        if kind == HEADERS and status is None:
            status = status_of(payload)
        elif kind == DATA:
            body += payload
    return status, body


def stream_ended(stream):
    return lambda frames: any(f[2] == stream and f[0] in (HEADERS, DATA) and f[1] & END_STREAM for f in frames) \
        or any(f[0] == GOAWAY for f in frames)


def goaway_code(frames):
    for kind, _, _, payload in frames:
        if kind == GOAWAY:
            return int.from_bytes(payload[4:8], "big")
    return None


# --- measures ----------------------------------------------------------------
def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def alive(pid):
    return os.path.exists(f"/proc/{pid}")


def thread_count(pid):
    """Threads of a Wine process: each Windows thread is a Linux thread."""
    return len(os.listdir(f"/proc/{pid}/task"))


def peak_memory(pid):
    """The most resident memory the process has had, in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def settle_fds(pids, limits, seconds):
    """Polls until every pid's fd count is at most its limit; returns the last counts."""
    deadline = time.monotonic() + seconds
    while True:
        counts = [fd_count(p) for p in pids]
        if all(c <= l for c, l in zip(counts, limits)) or time.monotonic() > deadline:
            return counts
        time.sleep(0.5)


def settle(measure, limit, seconds):
    """Polls until measure() is at most limit; returns the last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = measure()
        if value <= limit or time.monotonic() > deadline:
            return value
        time.sleep(0.5)


def descriptors_back(pids, baseline, seconds=30):
    """Waits for the service's and the wine server's open descriptors to come
    back to `baseline`; returns the counts then, and the failure text if they
    did not."""
    after = settle_fds(pids, baseline, seconds)
    if all(a <= b for a, b in zip(after, baseline)):
        return after, None
    return after, (f"open descriptors did not come back: service {baseline[0]} -> {after[0]}, "
                   f"wine server {baseline[1]} -> {after[1]}")
