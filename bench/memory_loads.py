"""The loads of bench/memory.sh and their figures.

Each load is what one unprivileged local client can do to make a server hold
memory: readers that never read a large reply, HTTP/2 streams with a closed
window (also while the program writes, so that each reply holds entries the
ring has dropped), header lists built from HPACK references (also on a
field the service reads, at window 0), request bodies that never end, and
the loads the service is known to take well (pipelined replies, idle
connections, rapid reset, an endless CONTINUATION sequence, an unread PING
flood, clients starting and stopping the program). Every load runs against
one server process: its resident memory (VmRSS of that Linux process; for the
service, its Wine process) is read before, at the peak (VmHWM after a reset
of it, and a sampler beside it), 5 s after the load's connections have
closed, and once it is back within 16 MiB of idle (or after SETTLE_SECONDS).

  memory_loads.py plan                 the loads: name, what the ring holds
                                       first, the protocols they use
  memory_loads.py logs-file <path>     writes a file of the bytes of a full
                                       ring's logs reply (for nginx, nghttpd)
  memory_loads.py fill-ring --port P --demo <windows path>
                                       fills the service's ring
  memory_loads.py run <load> --port P --pid PID --target T [--parts h1,h2]
                                       [--ping h1|h2] [--demo ...] [--wineprefix ...]
                                       [--writer]
                                       runs one load, prints one JSON line;
                                       --writer: the program writes without
                                       pause all the while
  memory_loads.py report <results.jsonl>
                                       the table and the goal rows

The HTTP/1 and HTTP/2 bytes are built by hand with soak/client.py. Nothing
here is a test: the goal rows say met or missed, and nothing is asserted.
"""

import argparse
import json
import os
import resource
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
import client as c  # noqa: E402

MIB = 1024 * 1024
ENTRY = 65536          # the ring's pieces of a long line
RING = 100
BODY_LIMIT = 1024 * 1024
BUDGET_MIB = int(os.environ.get("BUDGET_MIB", "64"))
ALLOWANCE_MIB = 16     # what each goal allows over idle
HOLD_SECONDS = float(os.environ.get("HOLD_SECONDS", "20"))
SEND_SECONDS = float(os.environ.get("SEND_SECONDS", "60"))
SETTLE_SECONDS = float(os.environ.get("SETTLE_SECONDS", "30"))
# A busy machine can leave a sender without a window update for seconds.
STALL_SECONDS = float(os.environ.get("STALL_SECONDS", "10"))
SETTINGS_INITIAL_WINDOW_SIZE = 4
CANCEL = 8
CONTINUATION = 9


def full_ring_reply():
    """The logs body of a ring of 100 pieces of 64 KiB of "x"."""
    return (b"x" * ENTRY + b"\n\n") * (RING - 1) + b"x" * ENTRY + b"\n"


# --- memory of one process ---------------------------------------------------
def status_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Memory:
    """Resident memory of one process: now, and its peak from begin_peak()
    on. Linux resets VmHWM on "5" written to clear_refs; the sampler covers a
    kernel that refuses it (and shows the figure the load held on to)."""

    def __init__(self, pid):
        self.pid = pid
        self.sampled = 0
        self.most_threads = 0
        self.hwm_reset = False
        self.running = False
        self.thread = None

    def rss(self):
        return status_field(self.pid, "VmRSS")

    def threads(self):
        """The process's threads (for a Windows program under Wine, its
        Windows threads and Wine's own)."""
        return status_field(self.pid, "Threads")

    def begin_peak(self):
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
            self.hwm_reset = True
        except OSError:
            self.hwm_reset = False
        self.sampled = self.rss() or 0
        self.most_threads = self.threads() or 0
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        while self.running:
            self.sampled = max(self.sampled, self.rss() or 0)
            self.most_threads = max(self.most_threads, self.threads() or 0)
            time.sleep(0.05)

    def peak(self):
        hwm = status_field(self.pid, "VmHWM") if self.hwm_reset else None
        return max(self.sampled, hwm or 0)

    def end_peak(self):
        self.running = False
        self.thread.join()
        return self.peak()

    def wait_threads_steady(self, seconds=10.0, quiet=2.0):
        """Waits until the thread count has not changed for `quiet` seconds
        (at most `seconds` in all): a service that has just started, or just
        launched a program, still has threads that come and go."""
        deadline = time.monotonic() + seconds
        last, since = self.threads(), time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - since < quiet:
            time.sleep(0.1)
            now = self.threads()
            if now != last:
                last, since = now, time.monotonic()

    def wait_stable(self, seconds, quiet=2.0):
        """Waits until the peak has not grown for `quiet` seconds (at most
        `seconds` in all): the load then holds all it will make the server
        hold."""
        deadline = time.monotonic() + seconds
        last, since = self.peak(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.25)
            now = self.peak()
            if now > last + 256:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return

    def settle(self, limit_kib, seconds):
        """Memory once it is back at `limit_kib` or below, or after `seconds`."""
        deadline = time.monotonic() + seconds
        time.sleep(1.0)
        while True:
            now = self.rss()
            if now is None or now <= limit_kib or time.monotonic() > deadline:
                return now
            time.sleep(0.5)


def largest_regions(pid, count=3):
    """The mappings that hold the most resident memory (an address range,
    its size and what of it is resident), to tell a heap that kept its
    pages from one that gave them back."""
    regions, current = [], None
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                first = line.split()[0]
                if "-" in first and not first.endswith(":"):
                    start, end = (int(x, 16) for x in first.split("-"))
                    path = line.split()[5] if len(line.split()) > 5 else "anonymous"
                    current = [0, end - start, first, path]
                    regions.append(current)
                elif first == "Rss:" and current is not None:
                    current[0] = int(line.split()[1])
    except OSError:
        return "-"
    regions.sort(reverse=True)
    return ", ".join(f"{rss / 1024:.0f} of {size / MIB:.0f} MiB at {where.split('-')[0]} ({os.path.basename(path)})"
                     for rss, size, where, path in regions[:count])


# --- sockets -----------------------------------------------------------------
def open_socket(rcvbuf=None, timeout=30.0):
    """A connection to the server; a small receive buffer set before the
    connect keeps what an unread reply parks in this side's kernel small, so
    that the rest stays with the server."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect((c.HOST, c.PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def close_all(socks):
    for s in socks:
        # A thread blocked in recv keeps the connection open across close();
        # shutdown wakes it and ends the connection at once.
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def read_head(s, buf):
    """Reads one reply head; returns (content length, bytes read past it)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise c.Closed("connection closed in a reply head")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return length, rest


def skip_body(s, length, rest):
    """Reads and drops a body of `length` bytes; returns what follows it."""
    if len(rest) >= length:
        return rest[length:]
    left = length - len(rest)
    scratch = bytearray(1 << 20)
    while left > 0:
        n = s.recv_into(scratch, min(left, len(scratch)))
        if n == 0:
            raise c.Closed("connection closed in a reply body")
        left -= n
    return b""


def h1_ping_answered():
    try:
        with open_socket(timeout=10) as s:
            s.sendall(c.get("/ping"))
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    return False
                head += chunk
            return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def h2_ping_answered():
    try:
        with c.h2_open() as s:
            s.settimeout(10)
            s.sendall(c.frame(c.HEADERS, c.END_HEADERS | c.END_STREAM, 1, c.h2_request_block(b"GET", b"/ping")))
            frames = c.h2_read_until(c.Reader(s), c.stream_ended(1))
            return c.h2_stream_reply(frames, 1)[0] == "200"
    except (OSError, c.Closed):
        return False


# --- HTTP/2 connection with a reader beside it ---------------------------------
class H2:
    """One HTTP/2 connection: a thread reads the server's frames, acknowledges
    its SETTINGS and keeps the flow-control windows the server grants, so
    that a sender never sends past them (that would end the connection and
    show nothing of what the server holds)."""

    def __init__(self, settings=b"", rcvbuf=None):
        self.sock = open_socket(rcvbuf)
        self.cond = threading.Condition()
        # Frames go out whole: the reader's acknowledgements never land
        # inside a sender's frame.
        self.send_lock = threading.Lock()
        self.conn_window = 65535
        self.initial_window = 65535
        self.windows = {}
        self.reset = set()
        self.replies = set()
        self.goaway = None
        self.ended = False
        self.send(c.PREFACE + c.frame(c.SETTINGS, 0, 0, settings))
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def _read(self):
        # Its own buffer: a sender may set a time-out on the socket, and a
        # time-out here only means that nothing came meanwhile.
        buf = bytearray()
        while True:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            replies = []
            with self.cond:
                while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                    length = int.from_bytes(buf[:3], "big")
                    stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                    replies += self._on_frame(buf[3], buf[4], stream, bytes(buf[9:9 + length]))
                    del buf[:9 + length]
                self.cond.notify_all()
            try:
                for reply in replies:
                    self.send(reply)
            except OSError:
                break
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def _on_frame(self, kind, flags, stream, payload):
        """Takes in one frame; returns the frames to answer it with."""
        if kind == c.SETTINGS and not flags & c.ACK:
            for i in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                if ident == SETTINGS_INITIAL_WINDOW_SIZE:
                    for sid in self.windows:
                        self.windows[sid] += value - self.initial_window
                    self.initial_window = value
            return [c.frame(c.SETTINGS, c.ACK, 0, b"")]
        if kind == c.WINDOW_UPDATE:
            grant = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
            if stream == 0:
                self.conn_window += grant
            elif stream in self.windows:
                self.windows[stream] += grant
        elif kind == c.RST_STREAM:
            self.reset.add(stream)
        elif kind == c.HEADERS:
            self.replies.add(stream)
        elif kind == c.GOAWAY:
            self.goaway = (int.from_bytes(payload[:4], "big") & 0x7FFFFFFF, int.from_bytes(payload[4:8], "big"))
        return []

    def open_stream(self, stream, block, end_stream):
        with self.cond:
            self.windows[stream] = self.initial_window
        flags = c.END_HEADERS | (c.END_STREAM if end_stream else 0)
        self.send(c.frame(c.HEADERS, flags, stream, block))

    def send_bodies(self, sizes, deadline, stall=STALL_SECONDS):
        """Sends DATA (never END_STREAM) on each stream up to its size, as far
        as the windows allow; stops when all is sent, the connection ends,
        nothing could be sent for `stall` seconds, or at `deadline`. Returns
        the body bytes sent."""
        left = dict(sizes)
        sent, idle_since = 0, time.monotonic()
        while left and time.monotonic() < deadline:
            with self.cond:
                if self.ended or self.goaway:
                    break
                for sid in [s for s in left if s in self.reset]:
                    del left[sid]
                ready = [s for s in left if self.windows.get(s, 0) > 0]
                if not ready or self.conn_window <= 0:
                    if time.monotonic() - idle_since >= stall:
                        break
                    self.cond.wait(0.2)
                    continue
                chunks = []
                for sid in ready:
                    n = min(16384, self.conn_window, self.windows[sid], left[sid])
                    if n <= 0:
                        break
                    self.conn_window -= n
                    self.windows[sid] -= n
                    left[sid] -= n
                    if left[sid] == 0:
                        del left[sid]
                    chunks.append(c.frame(c.DATA, 0, sid, b" " * n))
                    sent += n
            try:
                self.send(b"".join(chunks))
            except OSError:
                break
            idle_since = time.monotonic()
        return sent

    def close(self):
        close_all([self.sock])


def request_block(method, path, extra=()):
    return c.h2_request_block(method, path, list(extra))


START_FIELDS = [(b"content-type", b"application/json")]


# --- the loads -------------------------------------------------------------------
class Held:
    """What a load leaves in place while the peak is read: the text of what
    was sent, notes for the table, what to do at the peak (drain), and how
    to let go."""

    def __init__(self, sent, notes=None, drain=None, close=None, h2=()):
        self.sent = sent
        self.notes = {} if notes is None else notes
        self.drain = drain
        self.close = close or (lambda: None)
        self.h2 = h2

    def note_h2(self):
        """How the server has answered the HTTP/2 streams by the peak."""
        answered = sum(len(k.replies) for k in self.h2)
        reset = sum(len(k.reset) for k in self.h2)
        goaways = [k.goaway[1] for k in self.h2 if k.goaway]
        if answered:
            self.notes["streams answered"] = answered
        if reset:
            self.notes["streams reset"] = reset
        if goaways:
            self.notes["GOAWAY codes"] = ",".join(map(str, sorted(set(goaways))))


def unread_readers(args, readers=64):
    socks = []
    for _ in range(readers):
        s = open_socket(rcvbuf=4096)
        s.sendall(c.get("/logs"))
        socks.append(s)
    return Held(f"{readers} requests", close=lambda: close_all(socks))


def zero_window(args, streams=100):
    conn = H2(struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
    for i in range(streams):
        conn.open_stream(2 * i + 1, request_block(b"GET", b"/logs"), end_stream=True)
    return Held(f"{streams} HEADERS", close=conn.close, h2=[conn])


def header_references(args, streams=100, refs=4100, value_size=4000):
    """A 4,000-byte field enters the HPACK dynamic table on the first stream
    (literal with incremental indexing: index 62), then every stream's block
    names it `refs` times, one byte each (indexed field 62 = 0xbe)."""
    conn = H2()
    name = b"x-fill"
    literal = b"\x40" + c.hpack_int(len(name), 7) + name + c.hpack_int(value_size, 7) + b"v" * value_size
    sent = 0
    for i in range(streams):
        block = request_block(b"POST", b"/start", START_FIELDS)
        block += literal + b"\xbe" * (refs - 1) if i == 0 else b"\xbe" * refs
        conn.open_stream(2 * i + 1, block, end_stream=False)
        sent += len(block) + 9
    listed = refs * (len(name) + value_size + 32)
    return Held(f"{sent / 1024:.0f} KiB", {"header list per stream": f"{listed:,} octets"}, close=conn.close, h2=[conn])


def origin_references(args, streams=100, refs=4100, value_size=4000):
    """At window 0, so that no reply can be sent and every stream stays
    open: stream 1's block enters one `origin` value of 4,000 bytes into the
    HPACK dynamic table (index 62), then every stream's block names it
    `refs` times, one byte each (0xbe). `origin` is a field the service
    reads, so whatever it keeps of it, it keeps for each stream."""
    conn = H2(struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0))
    name = b"origin"
    literal = b"\x40" + c.hpack_int(len(name), 7) + name + c.hpack_int(value_size, 7) + b"o" * value_size
    sent = 0
    for i in range(streams):
        block = request_block(b"GET", b"/ping")
        block += literal + b"\xbe" * (refs - 1) if i == 0 else b"\xbe" * refs
        conn.open_stream(2 * i + 1, block, end_stream=True)
        sent += len(block) + 9
    listed = refs * (len(name) + value_size + 32)
    return Held(f"{sent / 1024:.0f} KiB", {"header list per stream": f"{listed:,} octets"}, close=conn.close, h2=[conn])


def logs_while_writing(args, connections=3, streams=300, gap=0.030):
    """While the program writes without pause (the ring's oldest entries
    dropped all the time), `streams` GET /logs streams opened one every
    `gap` seconds, dealt in turn to `connections` connections at window 0:
    each reply is a different stretch of entries, none of which can be
    sent."""
    conns = [H2(struct.pack(">HI", SETTINGS_INITIAL_WINDOW_SIZE, 0)) for _ in range(connections)]
    block = request_block(b"GET", b"/logs")
    opened = 0
    written, began = args.written() if args.written else 0, time.monotonic()
    try:
        for i in range(streams):
            conns[i % connections].open_stream(2 * (i // connections) + 1, block, end_stream=True)
            opened += 1
            time.sleep(gap)
    except OSError:
        pass
    notes = {"streams opened": opened}
    if args.written:
        rate = (args.written() - written) / MIB / (time.monotonic() - began)
        notes["the program wrote while the streams opened"] = f"{rate:.1f} MiB/s"
    return Held(f"{opened} HEADERS", notes, close=lambda: [k.close() for k in conns], h2=conns)


def h1_bodies(connections, deadline):
    """HTTP/1 `start` requests announcing 1 MiB and sending 1 MiB - 1 of it,
    pushed on all connections at once until sent or stalled."""
    head = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % BODY_LIMIT)
    payload = head + b" " * (BODY_LIMIT - 1)
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    for _ in range(connections):
        s = open_socket()
        s.setblocking(False)
        socks.append(s)
        pending[s] = memoryview(payload)
        sel.register(s, selectors.EVENT_WRITE)
    sent, closed, idle_since = 0, 0, time.monotonic()
    while pending and time.monotonic() < deadline and time.monotonic() - idle_since < STALL_SECONDS:
        for key, _ in sel.select(0.2):
            s = key.fileobj
            try:
                n = s.send(pending[s][:262144])
            except BlockingIOError:
                continue
            except OSError:
                closed += 1
                n = 0
                del pending[s]
                sel.unregister(s)
                continue
            sent += n
            idle_since = time.monotonic()
            pending[s] = pending[s][n:]
            if not pending[s]:
                del pending[s]
                sel.unregister(s)
    sel.close()
    body = sent - len(head) * connections
    return socks, max(body, 0), closed


def unfinished_bodies(args, h2_connections=8, streams=100, h1_connections=200):
    parts = args.parts
    deadline = time.monotonic() + SEND_SECONDS
    conns, h2_sent, h1_result = [], [0] * h2_connections, [[], 0, 0]

    def h2_part(i):
        try:
            conn = H2()
            conns.append(conn)
            sids = [2 * k + 1 for k in range(streams)]
            for sid in sids:
                conn.open_stream(sid, request_block(b"POST", b"/start", START_FIELDS), end_stream=False)
            h2_sent[i] = conn.send_bodies({sid: BODY_LIMIT for sid in sids}, deadline)
        except OSError:
            pass  # counted below as an ended connection

    def h1_part():
        h1_result[:] = h1_bodies(h1_connections, deadline)

    threads = []
    if "h2" in parts:
        threads += [threading.Thread(target=h2_part, args=(i,)) for i in range(h2_connections)]
    if "h1" in parts:
        threads.append(threading.Thread(target=h1_part))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    notes = {}
    if "h2" in parts:
        notes["HTTP/2 body bytes"] = f"{sum(h2_sent) / MIB:.0f} MiB"
        notes["HTTP/2 connections ended"] = sum(1 for k in conns if k.ended or k.goaway)
    if "h1" in parts:
        notes["HTTP/1 body bytes"] = f"{h1_result[1] / MIB:.0f} MiB"
        notes["HTTP/1 connections closed while sending"] = h1_result[2]
    total = sum(h2_sent) + h1_result[1]
    return Held(f"{total / MIB:.0f} MiB", notes,
                close=lambda: (close_all(h1_result[0]), [k.close() for k in conns]), h2=conns)


def pipelined_logs(args, requests=200):
    """All requests in one write; the server holds them unread while the
    peak is taken, then the replies are read one after the other."""
    s = open_socket(rcvbuf=4096)
    s.sendall(c.get("/logs") * requests)
    notes = {}

    def drain():
        rest, got = b"", 0
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        try:
            for _ in range(requests):
                length, rest = read_head(s, rest)
                rest = skip_body(s, length, rest)
                got += 1
        except (OSError, c.Closed) as e:
            notes["ended"] = repr(e)
        notes["replies read"] = got

    return Held(f"{requests} requests", notes, drain=drain, close=lambda: close_all([s]))


def idle_connections(args, count=1000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    socks = [open_socket() for _ in range(count)]
    return Held(f"{count} connections", close=lambda: close_all(socks))


def rapid_reset(args, most=20000, batch=100):
    """Streams opened and cancelled at once, in batches, until the server
    sends GOAWAY or `most` streams have gone."""
    conn = H2()
    block = request_block(b"GET", b"/ping")
    opened = 0
    try:
        while opened < most and conn.goaway is None and not conn.ended:
            data = b""
            for _ in range(batch):
                sid = 2 * opened + 1
                data += c.frame(c.HEADERS, c.END_HEADERS | c.END_STREAM, sid, block)
                data += c.frame(c.RST_STREAM, 0, sid, struct.pack(">I", CANCEL))
                opened += 1
            conn.send(data)
    except OSError:
        pass
    conn.thread.join(5)
    notes = {"streams opened and cancelled": opened}
    if conn.goaway is not None:
        notes["GOAWAY after streams"] = (conn.goaway[0] + 1) // 2
        notes["GOAWAY code"] = conn.goaway[1]
    else:
        notes["GOAWAY after streams"] = "none"
    return Held(f"{opened} streams", notes, close=conn.close)


def sent_until_end(sock, send, piece, most_bytes, deadline):
    """Writes `piece` again and again until the server ends the connection,
    stops reading for 5 s, `most_bytes` are out or `deadline`; returns
    (bytes sent, why it stopped)."""
    sock.settimeout(5)
    sent = 0
    try:
        while sent < most_bytes:
            if time.monotonic() > deadline:
                return sent, "time"
            send(piece)
            sent += len(piece)
    except socket.timeout:
        return sent, "unread"
    except OSError:
        return sent, "ended"
    return sent, "all sent"


def at_end(sock, seconds):
    """Whether the server ends the connection within `seconds` (what is
    still to read is read and dropped)."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(1 << 20):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except OSError:
        return False
    return False


def endless_continuation(args, most=64 * MIB):
    conn = H2()
    conn.send(c.frame(c.HEADERS, 0, 1, request_block(b"GET", b"/ping")))
    field = c.hpack_literal(b"x-a", b"b" * 100)
    piece = c.frame(CONTINUATION, 0, 1, field * (16000 // len(field)))
    sent, why = sent_until_end(conn.sock, conn.send, piece, most, time.monotonic() + SEND_SECONDS)
    conn.thread.join(10)
    ended = why == "ended" or conn.ended or conn.goaway is not None
    notes = {"connection ended": "yes" if ended else "no", "sent before the end": f"{sent / MIB:.1f} MiB"}
    return Held(f"{sent / MIB:.1f} MiB", notes, close=conn.close)


def ping_flood(args, most=64 * MIB):
    s = open_socket(rcvbuf=4096)
    # The server's SETTINGS come first on the connection; acknowledged unread.
    s.sendall(c.PREFACE + c.frame(c.SETTINGS, 0, 0, b"") + c.frame(c.SETTINGS, c.ACK, 0, b""))
    piece = c.frame(c.PING, 0, 0, b"\x00" * 8) * 4096
    sent, why = sent_until_end(s, s.sendall, piece, most, time.monotonic() + SEND_SECONDS)
    ended = why == "ended" or at_end(s, 10)
    notes = {"connection ended": "yes" if ended else "no", "PINGs sent": sent // 17}
    return Held(f"{sent // 17:,} PINGs", notes, close=lambda: close_all([s]))


def demo_children(wineprefix):
    """The demo child's live Wine processes of this prefix."""
    return len(demo_pids(wineprefix))


def demo_pids(wineprefix):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"demo_child.exe" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"WINEPREFIX=" + wineprefix.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
            found.append(pid)
        except OSError:
            continue
    return found


def start_stop_storm(args, clients=24, seconds=10.0):
    start = c.post("/start", json.dumps({"path": args.demo, "arg": "sleep:60000"}).encode())
    stop = c.post("/stop", b"")
    deadline = time.monotonic() + seconds
    cycles, errors, most = [0], [], [0]

    def client():
        while time.monotonic() < deadline:
            try:
                for request in (start, stop):
                    reply, _ = c.exchange(request, timeout=60)
                    if reply.status_line != "HTTP/1.1 200 OK" or reply.body:
                        errors.append(reply.body[:80])
                cycles[0] += 1
            except (OSError, c.Closed) as e:
                errors.append(repr(e))

    def watch():
        while time.monotonic() < deadline + 5:
            most[0] = max(most[0], demo_children(args.wineprefix))
            time.sleep(0.05)

    threads = [threading.Thread(target=client) for _ in range(clients)] + [threading.Thread(target=watch)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c.exchange(stop, timeout=60)
    notes = {"cycles": cycles[0], "most programs at once": most[0], "failed requests": len(errors)}
    return Held(f"{clients} clients, {seconds:.0f} s", notes)


# --- what a client opens: starts, streams and sessions ----------------------------
STOP_WAIT_SECONDS = float(os.environ.get("STOP_WAIT_SECONDS", "15"))
# The threads the start queue may add over idle (its goal row).
QUEUE_THREADS = int(os.environ.get("QUEUE_THREADS", "2"))
STOP_GOAL_SECONDS = 1.0
OPENED_GOAL_MIB = BUDGET_MIB + ALLOWANCE_MIB


def timed_h1(request, wait=STOP_WAIT_SECONDS):
    """Seconds until another client's request is answered with 200, or None
    when it is not within `wait` seconds."""
    began = time.monotonic()
    try:
        with open_socket(timeout=wait) as s:
            s.sendall(request)
            head = b""
            while b"\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                head += chunk
            return time.monotonic() - began if head.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def seconds_text(seconds):
    return f"not within {STOP_WAIT_SECONDS:.0f} s" if seconds is None else f"{seconds:.2f} s"


def probe_stop_and_ping(notes, memory):
    """A stop and a ping from another client while the load holds; the stop
    also ends the program a start may have launched. The stop runs on a
    thread of its own, so the most threads seen before it was sent are
    noted too: what the pile alone made the service run."""
    notes["ping answered in"] = seconds_text(timed_h1(c.get("/ping")))
    notes["threads before the stop, most"] = memory.most_threads
    stop = timed_h1(c.post("/stop", b""))
    notes["stop answered in"] = seconds_text(stop)
    notes["stop seconds"] = stop


def start_request(demo):
    return json.dumps({"path": demo, "arg": "sleep:60000"}).encode()


def pile_of_starts(demo, connections, streams):
    """`connections` HTTP/2 connections, each with `streams` complete POST
    /start requests for the allowed program; a reader beside each takes the
    replies."""
    body = start_request(demo)
    block = request_block(b"POST", b"/start", START_FIELDS + [(b"content-length", str(len(body)).encode())])
    conns = [H2() for _ in range(connections)]
    for conn in conns:
        frames = b"".join(c.frame(c.HEADERS, c.END_HEADERS, 2 * i + 1, block) +
                          c.frame(c.DATA, c.END_STREAM, 2 * i + 1, body) for i in range(streams))
        conn.send(frames)
    return conns


def starts_waiting(args, connections=10, streams=100):
    """The starts' clients wait for their replies; a stop and a ping from
    another client 2 s later."""
    conns = pile_of_starts(args.demo, connections, streams)
    time.sleep(2.0)
    notes = {}
    probe_stop_and_ping(notes, args.memory)
    return Held(f"{connections * streams:,} starts", notes, close=lambda: [k.close() for k in conns], h2=conns)


def starts_one_connection(args):
    return starts_waiting(args, connections=1)


def starts_gone(args, connections=10, streams=100):
    """The same pile of starts, the connections closed at once; the stop
    comes 1 s after the clients left."""
    conns = pile_of_starts(args.demo, connections, streams)
    time.sleep(0.5)
    for conn in conns:
        conn.close()
    time.sleep(1.0)
    notes = {}
    probe_stop_and_ping(notes, args.memory)
    return Held(f"{connections * streams:,} starts, clients gone", notes)


def raise_file_limit(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))


def silent_h2(rcvbuf=4096):
    """A connection past the preface and the client's SETTINGS that never
    reads and never acknowledges the server's SETTINGS."""
    s = open_socket(rcvbuf=rcvbuf)
    s.sendall(c.PREFACE + c.frame(c.SETTINGS, 0, 0, b""))
    return s


def headers_only_streams(args, connections=300, streams=100):
    """Each stream a POST /start whose headers came, and nothing more."""
    raise_file_limit(connections)
    block = request_block(b"POST", b"/start", START_FIELDS)
    frames = b"".join(c.frame(c.HEADERS, c.END_HEADERS, 2 * i + 1, block) for i in range(streams))
    socks = []
    try:
        for _ in range(connections):
            s = silent_h2()
            socks.append(s)
            s.sendall(frames)
    except OSError as e:
        return Held(f"{len(socks)} connections", {"load ended": repr(e)}, close=lambda: close_all(socks))
    return Held(f"{connections} connections x {streams} streams", close=lambda: close_all(socks))


# How many sessions idle-sessions opens: more than the budget can seat shows
# what bounds their number.
SESSIONS = int(os.environ.get("SESSIONS", "1000"))


def still_open(s):
    """Whether the server has kept the connection open: what it sent is read
    and dropped until nothing more is there (open) or the stream ends."""
    s.setblocking(False)
    try:
        while s.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def idle_sessions(args, count=SESSIONS):
    raise_file_limit(count)
    socks = []
    notes = {}

    def drain():
        notes["sessions still open at the peak"] = sum(1 for s in socks if still_open(s))

    try:
        for _ in range(count):
            socks.append(silent_h2())
    except OSError as e:
        notes["load ended"] = repr(e)
    return Held(f"{len(socks)} sessions", notes, drain=drain, close=lambda: close_all(socks))


def refused_stream_flood(args, open_streams=100, most=30 * MIB, batch=10000):
    """One client that never reads and never acknowledges SETTINGS keeps
    `open_streams` POST /start streams open (headers only), then sends
    HEADERS frames of 10 bytes (one indexed field) for new stream ids, each
    one past the concurrent-stream limit: the server can only refuse them,
    and each refusal is a frame it has to send."""
    s = silent_h2()
    block = request_block(b"POST", b"/start", START_FIELDS)
    s.sendall(b"".join(c.frame(c.HEADERS, c.END_HEADERS, 2 * i + 1, block) for i in range(open_streams)))
    next_id = [2 * open_streams + 1]

    def flood_piece():
        first = next_id[0]
        next_id[0] += 2 * batch
        return b"".join(c.frame(c.HEADERS, c.END_HEADERS | c.END_STREAM, first + 2 * i, b"\x82") for i in range(batch))

    sent = 0
    deadline = time.monotonic() + SEND_SECONDS
    s.settimeout(5)
    why = "all sent"
    try:
        while sent < most:
            if time.monotonic() > deadline:
                why = "time"
                break
            piece = flood_piece()
            s.sendall(piece)
            sent += len(piece)
    except socket.timeout:
        why = "the server stopped reading"
    except OSError:
        why = "the connection ended"
    notes = {"flood sent": f"{sent / MIB:.1f} MiB", "sending stopped": why}
    return Held(f"{sent / MIB:.1f} MiB of HEADERS", notes, close=lambda: close_all([s]))


# name: (function, what the client does, what the ring holds first ("ring": full; "writer":
# full, and the program goes on writing; "-": anything), protocols, goal over idle in MiB)
LOADS = {
    "unread-readers": (unread_readers, "full ring, 64 HTTP/1 connections send GET /logs and never read",
                       "ring", "h1", ALLOWANCE_MIB),
    "zero-window": (zero_window, "full ring, one HTTP/2 connection, initial window 0, 100 GET /logs streams",
                    "ring", "h2", ALLOWANCE_MIB),
    "header-references": (header_references, "HPACK: a 4,000-byte field in the dynamic table, 100 POST /start "
                          "streams naming it 4,100 times each, no body", "-", "h2", ALLOWANCE_MIB),
    "origin-references": (origin_references, "HPACK at window 0: a 4,000-byte origin in the dynamic table, "
                          "100 GET /ping streams naming it 4,100 times each", "-", "h2", BUDGET_MIB + ALLOWANCE_MIB),
    "logs-while-writing": (logs_while_writing, "the program writing without pause, 3 HTTP/2 connections at window 0, "
                           "300 GET /logs streams 30 ms apart", "writer", "h2", BUDGET_MIB + ALLOWANCE_MIB),
    "unfinished-bodies": (unfinished_bodies, "8 HTTP/2 connections x 100 start streams x 1 MiB never ended, "
                          "200 HTTP/1 start requests with 1 MiB - 1 byte of 1 MiB", "-", "h1,h2",
                          BUDGET_MIB + ALLOWANCE_MIB),
    "pipelined-logs": (pipelined_logs, "full ring, 200 pipelined GET /logs on one connection, read after the peak",
                       "ring", "h1", ALLOWANCE_MIB),
    "idle-connections": (idle_connections, "1,000 idle connections", "-", "h1", ALLOWANCE_MIB),
    "rapid-reset": (rapid_reset, "one HTTP/2 connection opening and cancelling streams until GOAWAY",
                    "-", "h2", ALLOWANCE_MIB),
    "endless-continuation": (endless_continuation, "HEADERS, then CONTINUATION frames without end",
                             "-", "h2", ALLOWANCE_MIB),
    "ping-flood": (ping_flood, "PING frames, the acknowledgements never read", "-", "h2", ALLOWANCE_MIB),
    "start-stop-storm": (start_stop_storm, "24 clients starting and stopping the demo child for 10 s",
                         "-", "service", ALLOWANCE_MIB),
    "starts-waiting": (starts_waiting, "10 HTTP/2 connections x 100 POST /start of the allowed program, "
                       "the clients waiting; a stop and a ping from another client 2 s later", "-", "service",
                       OPENED_GOAL_MIB),
    "starts-one-connection": (starts_one_connection, "one HTTP/2 connection with 100 such starts; "
                              "a stop from another client 2 s later", "-", "service", OPENED_GOAL_MIB),
    "starts-gone": (starts_gone, "the same 1,000 starts, the 10 connections closed at once; "
                    "a stop sent 1 s after the clients left", "-", "service", OPENED_GOAL_MIB),
    "headers-only-streams": (headers_only_streams, "300 HTTP/2 connections x 100 POST /start streams "
                             "that send their headers and nothing more", "-", "h2", OPENED_GOAL_MIB),
    "idle-sessions": (idle_sessions, f"{SESSIONS:,} HTTP/2 sessions: the preface and SETTINGS, nothing more",
                      "-", "h2", OPENED_GOAL_MIB),
    "refused-stream-flood": (refused_stream_flood, "one client that never reads or acknowledges SETTINGS: "
                             "100 open streams, then 10-byte HEADERS for new ids (up to 30 MiB)", "-", "h2",
                             OPENED_GOAL_MIB),
}

# The loads of what a client opens: beside memory, their threads and (for
# the starts) another client's stop have goals of their own.
OPENED = ("starts-waiting", "starts-one-connection", "starts-gone", "headers-only-streams", "idle-sessions",
          "refused-stream-flood")
STARTS = ("starts-waiting", "starts-one-connection", "starts-gone")


# The loads whose memory must be back within ALLOWANCE_MIB of idle
# BACK_SECONDS after their connections close (the others: once it is, or
# after SETTLE_SECONDS).
BACK_SECONDS = 5.0
BACK_AT_5S = ("origin-references", "logs-while-writing")


# --- commands --------------------------------------------------------------------
def logs_length():
    with open_socket() as s:
        s.sendall(c.get("/logs"))
        length, rest = read_head(s, b"")
        skip_body(s, length, rest)
    return length


def start_demo(demo, arg):
    reply, _ = c.exchange(c.post("/start", json.dumps({"path": demo, "arg": arg}).encode()))
    if reply.status_line != "HTTP/1.1 200 OK" or reply.body:
        sys.exit(f"start refused: {reply!r}")


def fill_ring(args):
    """Starts the demo child writing 100 pieces of 64 KiB and waits until
    logs is exactly a full ring of them."""
    start_demo(args.demo, f"repeat:{ENTRY * RING}:x;hex:0a")
    want = len(full_ring_reply())
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        length = logs_length()
        if length == want:
            return 0
        time.sleep(0.5)
    sys.exit(f"the ring never held {RING} pieces of {ENTRY} bytes (logs of {length} bytes)")


class Writer:
    """The demo child writing its standard error without pause: one line
    without end in writes of 64 KiB (the ring takes it as 64 KiB entries;
    that write size is the fastest Wine's pipe and the capture take here),
    as many as one command line holds, and started again as soon as it has
    ended, so that the ring drops its oldest entries all the time."""

    RUN = 2000  # writes of ENTRY bytes per program

    def __init__(self, demo, wineprefix):
        self.demo, self.wineprefix = demo, wineprefix
        self.arg = ";".join([f"repeat:{ENTRY}:x"] * self.RUN)
        self.seen = {}  # pid: bytes it has written (wchar of /proc/<pid>/io)
        self.starts = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            start_demo(self.demo, self.arg)
            self.starts += 1
            deadline = time.monotonic() + 5
            while self.running:
                live = demo_pids(self.wineprefix)
                for pid in live:
                    self.seen[pid] = max(self.seen.get(pid, 0), self._wchar(pid))
                if not live and time.monotonic() > deadline:
                    break  # ended: the next one
                if live:
                    deadline = 0
                time.sleep(0.25)

    @staticmethod
    def _wchar(pid):
        try:
            with open(f"/proc/{pid}/io") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))
        except (OSError, StopIteration):
            return 0

    def written(self):
        return sum(self.seen.values())

    def wait_full(self, seconds=60.0):
        """Until the ring holds RING entries of ENTRY bytes."""
        want = len(full_ring_reply())
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if logs_length() >= want:
                return True
            time.sleep(0.5)
        return False

    def stop(self):
        self.running = False
        self.thread.join(10)
        c.exchange(c.post("/stop", b""))


def run(args):
    function, _, _, _, _ = LOADS[args.load]
    c.PORT = args.port
    mem = Memory(args.pid)
    answered = h1_ping_answered if args.ping == "h1" else h2_ping_answered
    writer = Writer(args.demo, args.wineprefix) if args.writer else None
    if writer and not writer.wait_full():
        sys.exit(f"the ring never held {RING} entries of {ENTRY} bytes while the program wrote")
    args.written = writer.written if writer else None
    args.memory = mem
    answered()
    with_program = args.load in STARTS and args.target == "service"
    if with_program:
        # Each start of the pile replaces the program, so the program's own
        # threads (the capture of its standard error, the watch for its end)
        # are there all along whatever the queue does: idle is taken with
        # the program running, and the threads' goal counts what the pile
        # adds to that.
        start_demo(args.demo, "sleep:60000")
    time.sleep(1.0)
    mem.wait_threads_steady()
    before = mem.rss()
    threads_before = mem.threads()
    mem.begin_peak()
    record = {"load": args.load, "target": args.target, "parts": args.parts}
    try:
        held = function(args)
    except (OSError, c.Closed) as e:
        held = Held("?", {"load failed": repr(e)})
    mem.wait_stable(HOLD_SECONDS)
    held.note_h2()
    held.notes["ping answered at the peak"] = "yes" if answered() else "no"
    if held.drain:
        held.drain()
    peak = mem.end_peak()
    held.close()
    closed = time.monotonic()
    time.sleep(max(0.0, closed + BACK_SECONDS - time.monotonic()))
    after_5s = mem.rss()
    if args.load in BACK_AT_5S and args.target == "service":
        held.notes[f"largest resident regions {BACK_SECONDS:.0f} s after"] = largest_regions(args.pid)
    after = mem.settle(before + ALLOWANCE_MIB * 1024, SETTLE_SECONDS)
    if writer:
        writer.stop()
        held.notes["programs started by the writer"] = writer.starts
    record.update(before=before, peak=peak, after_5s=after_5s, after=after, sent=held.sent, notes=held.notes,
                  alive=os.path.exists(f"/proc/{args.pid}"), threads_before=threads_before,
                  threads_peak=mem.most_threads, idle_with_program=with_program)
    print(json.dumps(record), flush=True)
    return 0


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.0f}"


def over(r, key):
    if r.get(key) is None or r.get("before") is None:
        return None
    return (r[key] - r["before"]) / 1024


def course(r):
    if r is None:
        return "-"
    grown = over(r, "peak")
    at_5s = f" → {mib(r.get('after_5s'))}" if r["load"] in BACK_AT_5S else ""
    return (f"{mib(r['before'])} → {mib(r['peak'])}{at_5s} → {mib(r['after'])}"
            + ("" if grown is None else f" (+{grown:.0f})"))


def notes_text(r, skip=()):
    if r is None:
        return ""
    text = "; ".join(f"{k}: {v}" for k, v in r["notes"].items() if k not in skip and k != "stop seconds")
    if r.get("threads_before") is not None and r["load"] in OPENED:
        idle = " (idle with the program running)" if r.get("idle_with_program") else ""
        text += f"; threads{idle} {r['threads_before']} → {r['threads_peak']}"
    if not r.get("alive", True):
        text += "; the process ended"
    return text


def report(args):
    records = [json.loads(line) for line in open(args.results) if line.startswith("{")]
    print("| load | sent | the service, MiB: idle → peak → (5 s after →) after (peak over idle) | "
          "nginx, same load | nghttpd, same load | notes (the service) |")
    print("|---|---|---|---|---|---|")
    goals = []
    for name, (_, what, _, _, allowed) in LOADS.items():
        mine = [r for r in records if r["load"] == name and r["target"] == "service"]
        peers = {t: next((r for r in records if r["load"] == name and r["target"] == t), None)
                 for t in ("nginx", "nghttpd")}
        if not mine and not any(peers.values()):
            continue
        r = mine[0] if mine else None

        def peer(t):
            p = peers[t]
            if p is None:
                return "-"
            part = "" if p["parts"] == LOADS[name][3] else f" ({p['parts'].upper()} part only)"
            return f"{course(p)}{part}; {notes_text(p, skip=('ping answered at the peak',))}".rstrip("; ")

        print(f"| {what} | {r['sent'] if r else '-'} | {course(r)} | {peer('nginx')} | {peer('nghttpd')} | "
              f"{notes_text(r)} |")
        if r is None:
            continue
        grown = over(r, "peak")
        budget = f"{allowed}" if allowed == ALLOWANCE_MIB else f"{allowed}: the {BUDGET_MIB} MiB budget and {ALLOWANCE_MIB}"
        if name in BACK_AT_5S:
            back, when = over(r, "after_5s"), f"{BACK_SECONDS:.0f} s after the connections closed"
        else:
            back, when = over(r, "after"), "after the load"
        goals.append((f"{name}: the service's peak over idle (goal <= +{budget} MiB)",
                      f"+{grown:.0f} MiB", grown <= allowed))
        goals.append((f"{name}: the service {when}, over idle (goal <= +{ALLOWANCE_MIB} MiB)",
                      "-" if back is None else f"{back:+.0f} MiB", back is not None and back <= ALLOWANCE_MIB))
        goals.append((f"{name}: ping on a new connection answered at the peak, the service alive (goal yes)",
                      f"{r['notes'].get('ping answered at the peak')}, {'alive' if r['alive'] else 'ended'}",
                      r["notes"].get("ping answered at the peak") == "yes" and r["alive"]))
        goals += behaviour_goals(name, r)
    print()
    print("| goal row | figure | goal |")
    print("|---|---:|---|")
    for what, figure, met in goals:
        print(f"| {what} | {figure} | {'met' if met else 'missed'} |")
    return 0


def behaviour_goals(name, r):
    """What the loads must do beside holding memory: the loads that already
    hold keep doing it; the loads of what a client opens keep the threads
    within the start queue's, and answer another client's stop."""
    notes = r["notes"]
    goals = []
    if name in OPENED and r.get("threads_before") is not None:
        grown = r["threads_peak"] - r["threads_before"]
        idle = "idle with the program running" if r.get("idle_with_program") else "idle"
        goals.append((f"{name}: the service's threads, most over {idle} (goal <= +{QUEUE_THREADS}, the start queue's)",
                      f"{r['threads_before']} → {r['threads_peak']} (+{grown})", grown <= QUEUE_THREADS))
    if name in STARTS:
        stop = notes.get("stop seconds")
        goals.append((f"{name}: another client's stop answered (goal within {STOP_GOAL_SECONDS:.0f} s)",
                      seconds_text(stop), stop is not None and stop <= STOP_GOAL_SECONDS))
    return goals + held_goals(name, notes)


def held_goals(name, notes):
    if name == "rapid-reset":
        got = notes.get("GOAWAY after streams")
        return [("rapid-reset: GOAWAY before 20,000 cancelled streams (goal yes)", str(got), got != "none")]
    if name in ("endless-continuation", "ping-flood"):
        got = notes.get("connection ended")
        return [(f"{name}: the connection is ended (goal yes)", got, got == "yes")]
    if name == "start-stop-storm":
        most = notes.get("most programs at once")
        return [("start-stop-storm: most demo programs running at once (goal 1)", str(most), most == 1)]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("plan")
    logs_file = sub.add_parser("logs-file")
    logs_file.add_argument("path")
    fill = sub.add_parser("fill-ring")
    fill.add_argument("--port", type=int, default=c.PORT)
    fill.add_argument("--demo", required=True)
    one = sub.add_parser("run")
    one.add_argument("load", choices=LOADS)
    one.add_argument("--port", type=int, required=True)
    one.add_argument("--pid", type=int, required=True)
    one.add_argument("--target", required=True)
    one.add_argument("--parts", default="h1,h2")
    one.add_argument("--ping", choices=("h1", "h2"), default="h1")
    one.add_argument("--demo", default="")
    one.add_argument("--wineprefix", default=os.environ.get("WINEPREFIX", ""))
    one.add_argument("--writer", action="store_true")
    rep = sub.add_parser("report")
    rep.add_argument("results")
    args = parser.parse_args()
    if args.command == "plan":
        for name, (_, _, ring, parts, _) in LOADS.items():
            print(name, ring, parts)
        return 0
    if args.command == "logs-file":
        with open(args.path, "wb") as f:
            f.write(full_ring_reply())
        return 0
    if args.command == "fill-ring":
        c.PORT = args.port
        return fill_ring(args)
    if args.command == "run":
        return run(args)
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
