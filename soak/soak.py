"""Soak: mixed traffic against the running service for as long as asked
(soak.py [seconds], 60 by default). Every client runs until the time is up,
each at a bounded rate, so that a longer run is the same load for longer:

  - HTTP/1.1 keep-alive clients alternating ping and logs, some pipelined;
  - HTTP/1.0 clients, one request per connection;
  - HTTP/2 clients (nghttp, h2load) with multiplexed streams;
  - one client cycling start and stop of the demo child, going round a plan
    of cycles, each cycle writing numbered lines with its own prefix, every
    other one with a helper process that shares its standard error and
    writes nothing (the stop or the next start must end it);
  - clients sending malformed requests, dropping connections in the middle
    of a body, and trickling requests a byte at a time.

Every well-formed request must get its exact reply. Every logs body must be
the newest lines of everything the children wrote, in order, none lost or
repeated: the whole sequence is known in advance, so each snapshot must be
its last min(100, p) lines for some p that never goes back. The service must
never end, every client must end soon after the time is up, and the service's
handles must come back to their level before the traffic once the clients are
gone, and so must its threads (a capture thread left behind by a program's
helper would show there). GetProcessHandleCount gives 0 under Wine, so two counts of open
descriptors stand in for it: the wine server's (it holds the Unix socket
behind every Windows socket, the pipes, and the server end of each Wine
thread's request pipes: one more per open connection, about 30 while a child
runs) and the service's own Wine process's (its threads and the Unix
descriptors it has cached for handles in use). Handles without a Unix
descriptor (processes, threads, events) are not seen by either.

The last line printed sums the run up: seconds, requests served, failures,
and both descriptor counts before and after.
"""

import bisect
import json
import random
import re
import subprocess
import sys
import threading
import time

import client as c
import running_service as service
from running_service import DEMO, DIGEST, SERVICE_PID

DURATION = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
RING = 100
URL = f"http://{c.HOST}:{c.PORT}"
# After the time is up, how long the clients have to finish what they are
# doing (an h2load run, a cycle waiting for its last line) before the run
# counts them as hung.
GRACE = 60.0
SHOWN_FAILURES = 50

failures = 0
counts = {}
lock = threading.Lock()


def fail(what):
    global failures
    with lock:
        failures += 1
        shown = failures <= SHOWN_FAILURES
    if shown:
        print("FAIL:", what, flush=True)


def count(name, n=1):
    with lock:
        counts[name] = counts.get(name, 0) + n


# --- the lines the children write ----------------------------------------------
# Cycle k follows PLAN[k % len(PLAN)]: (lines, how the cycle ends). "stop"
# stops the running child, "replace" leaves it running for the next start to
# end, "exit" lets it end by itself. Each line names its cycle and its number,
# so that the sequence of every line written is known without being kept.
PLAN = [(37, "stop"), (5, "replace"), (150, "stop"), (23, "exit"), (64, "replace"), (1, "stop"),
        (99, "exit"), (101, "stop"), (40, "replace"), (12, "stop"), (77, "exit"), (30, "stop"),
        (55, "replace"), (8, "stop"), (120, "exit"), (33, "stop")]
# Once in each round of the plan, one line longer than the service's
# 8192-byte read buffer.
LONG_CYCLE, LONG_LINE = 4, 11
LINE = re.compile(r"c(\d+) line (\d+)(?: long x+)?")


def plan_of(k):
    return PLAN[k % len(PLAN)]


def line_text(k, i):
    text = f"c{k:05d} line {i:04d}"
    if k % len(PLAN) == LONG_CYCLE and i == LONG_LINE:
        text += " long " + "x" * 9000
    return text


def cycle_lines(k):
    return [line_text(k, i) for i in range(1, plan_of(k)[0] + 1)]


class Sequence:
    """Every line the cycles write, in order, computed rather than kept."""

    def __init__(self):
        self.starts = [0]  # starts[k]: the index of cycle k's first line
        self.lock = threading.Lock()

    def start_of(self, k):
        with self.lock:
            while len(self.starts) <= k:
                previous = len(self.starts) - 1
                self.starts.append(self.starts[-1] + plan_of(previous)[0])
            return self.starts[k]

    def index_of(self, line):
        """The line's index in the sequence, or None for a line no cycle writes."""
        m = LINE.fullmatch(line)
        if m is None:
            return None
        k, i = int(m[1]), int(m[2])
        if not 1 <= i <= plan_of(k)[0] or line != line_text(k, i):
            return None
        return self.start_of(k) + i - 1

    def lines(self, first, end):
        """The lines [first, end), where end - 1 came from index_of."""
        with self.lock:
            k = bisect.bisect_right(self.starts, first) - 1
            out = []
            for index in range(first, end):
                while index - self.starts[k] >= plan_of(k)[0]:
                    k += 1
                out.append(line_text(k, index - self.starts[k] + 1))
            return out


SEQUENCE = Sequence()


def start_body(k):
    data = "".join(line + "\n" for line in cycle_lines(k)).encode()
    script = "hex:" + data.hex()
    if k % 2 == 0:
        script += ";spawn:sleep:600000"
    if plan_of(k)[1] != "exit":
        script += ";sleep:600000"
    return json.dumps({"path": DEMO, "arg": script}).encode()


def ring_position(body):
    """p such that body is the rendering of the sequence's lines
    [max(0, p-100), p), or None."""
    if body == b"":
        return 0
    text = body.decode("utf-8", errors="replace")
    if not text.endswith("\n"):
        return None
    entries = text[:-1].split("\n\n")
    last = SEQUENCE.index_of(entries[-1])
    if last is None:
        return None
    p = last + 1
    return p if entries == SEQUENCE.lines(max(0, p - RING), p) else None


class LogsWatcher:
    """Checks each logs body of one client; the position never goes back."""

    def __init__(self, who):
        self.who, self.p = who, 0

    def check(self, body):
        p = ring_position(body)
        if p is None:
            fail(f"{self.who}: logs body is not the newest lines in order: {body[:120]!r}...{body[-120:]!r}")
        elif p < self.p:
            fail(f"{self.who}: logs went back from line {self.p} to {p}")
        else:
            self.p = p
        return p


def check_text_reply(who, reply, body, content_type="text/plain; charset=utf-8"):
    if reply.status_line != "HTTP/1.1 200 OK" or reply.header("content-type") != content_type \
            or (body is not None and reply.body != body):
        fail(f"{who}: unexpected reply {reply!r}")
        return False
    return True


def single(request, who, body=b"", timeout=60.0):
    reply, _ = c.exchange(request, timeout)
    check_text_reply(who, reply, body)
    return reply


# --- clients ------------------------------------------------------------------
stop_at = 0.0


def running():
    return time.monotonic() < stop_at


class Pace:
    """At most `rate` requests a second: wait() sleeps until the next one is
    due. A client that falls behind does not catch up in a burst."""

    def __init__(self, rate):
        self.interval = 1.0 / rate
        self.due = time.monotonic()

    def wait(self, n=1):
        """True once the next n requests may go; False when the time is up."""
        delay = self.due - time.monotonic()
        if delay > 0:
            time.sleep(min(delay, max(0.0, stop_at - time.monotonic())))
        self.due = max(self.due, time.monotonic()) + n * self.interval
        return running()


def h1_keepalive(n, rate):
    who = f"h1 client {n}"
    watcher = LogsWatcher(who)
    pace = Pace(rate)
    rng = random.Random(n)
    while running():
        try:
            with c.connect() as s:
                r = c.Reader(s)
                for j in range(rng.randint(5, 60)):
                    if j % 10 == 9:  # three pipelined pings
                        if not pace.wait(3):
                            break
                        s.sendall(c.get("/ping") * 3)
                        for _ in range(3):
                            check_text_reply(who, c.read_reply(r), DIGEST)
                        count("h1 ping", 3)
                    elif j % 2:
                        if not pace.wait():
                            break
                        s.sendall(c.get("/logs"))
                        reply = c.read_reply(r)
                        if check_text_reply(who, reply, None, "text/plain"):
                            watcher.check(reply.body)
                        count("h1 logs")
                    else:
                        if not pace.wait():
                            break
                        s.sendall(c.get("/ping"))
                        check_text_reply(who, c.read_reply(r), DIGEST)
                        count("h1 ping")
                # The last one asks to close: the reply, then the end.
                s.sendall(c.get("/ping", b"Connection: close\r\n"))
                check_text_reply(who, c.read_reply(r), DIGEST)
                if not r.at_end():
                    fail(f"{who}: connection left open after Connection: close")
                count("h1 ping")
        except (OSError, c.Closed) as e:
            fail(f"{who}: {e!r}")
            time.sleep(0.5)


def h1_old_version(rate):
    pace = Pace(rate)
    while pace.wait():
        try:
            reply, closed = c.exchange(b"GET /ping HTTP/1.0\r\n\r\n", want_end=True)
            check_text_reply("h1.0 client", reply, DIGEST)
            if not closed:
                fail("h1.0 client: connection left open")
            count("h1.0 ping")
        except (OSError, c.Closed) as e:
            fail(f"h1.0 client: {e!r}")


def run(cmd, timeout=60):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=False)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(cmd, -1, e.stdout or b"", b"timed out after %d s" % timeout)


def h2_pings(runs_per_second, streams=20):
    pace = Pace(runs_per_second)
    while pace.wait():
        out = run(["nghttp", "-m", str(streams), URL + "/ping"])
        if out.returncode != 0 or out.stdout != DIGEST * streams:
            fail(f"h2 ping: rc {out.returncode}, {out.stdout[:200]!r} {out.stderr[:200]!r}")
        else:
            count("h2 ping", streams)


def h2_logs(rate):
    watcher = LogsWatcher("h2 logs")
    pace = Pace(rate)
    while pace.wait():
        out = run(["nghttp", URL + "/logs"])
        if out.returncode != 0:
            fail(f"h2 logs: rc {out.returncode} {out.stderr[:200]!r}")
        else:
            watcher.check(out.stdout)
            count("h2 logs")


def h2_load(requests_per_run, rate):
    """Runs of h2load, each of `requests_per_run` requests on 4 connections
    with 10 streams each, spaced so as to average at most `rate` a second."""
    pace = Pace(rate)
    n = requests_per_run
    want = f"requests: {n} total, {n} started, {n} done, {n} succeeded, 0 failed, 0 errored"
    while pace.wait(n):
        out = run(["h2load", "-n", str(n), "-c", "4", "-m", "10", "-t", "1", URL + "/ping"], timeout=120)
        text = out.stdout.decode(errors="replace")
        if want not in text or f"status codes: {n} 2xx" not in text:
            fail("h2load: " + " | ".join(l for l in text.splitlines() if "requests:" in l or "status codes" in l))
        else:
            count("h2load ping", n)


def wait_for_line(line, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        reply, _ = c.exchange(c.get("/logs"))
        count("cycle requests")
        if reply.body.endswith(line.encode() + b"\n"):
            return True
        time.sleep(0.05)
    return False


def run_cycle(k, watcher):
    who = f"cycle {k}"
    last = cycle_lines(k)[-1]
    single(c.post("/start", start_body(k)), who + " start")
    count("cycle requests")
    if not wait_for_line(last):
        fail(f"{who}: the last line never reached the ring")
    reply, _ = c.exchange(c.get("/logs"))
    count("cycle requests")
    p = watcher.check(reply.body)
    if p != SEQUENCE.index_of(last) + 1:
        fail(f"{who}: ring ends at line {p}, expected {SEQUENCE.index_of(last) + 1}")
    if plan_of(k)[1] == "stop":
        single(c.post("/stop", b""), who + " stop")
        count("cycle requests")
    count("cycles")


def cycler(watcher, first, rate):
    pace = Pace(rate)
    k = first
    while pace.wait():
        try:
            run_cycle(k, watcher)
        except (OSError, c.Closed) as e:
            fail(f"cycle {k}: {e!r}")
        k += 1
    # Whatever is left running goes now, so the measure below starts clean.
    single(c.post("/stop", b""), "final stop")
    count("cycle requests")


MALFORMED = [
    # (request, exact status line, exact body)
    (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request", b""),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(40)), "HTTP/1.1 400 Bad Request", b""),
    (b"GET /ping HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request", b""),
    (b"GET /" + b"a" * 65535 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 414 URI Too Long", b""),
    (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(b"x-%d: y\r\n" % i for i in range(101)) + b"\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large", b""),
    (c.post("/start", b'{"path":"a"}'), "HTTP/1.1 400 Bad Request",
     b"Request body deserialize error: missing field `arg` at line 1 column 12"),
    (c.post("/start", b"{}", b"text/plain"), "HTTP/1.1 415 Unsupported Media Type",
     b"The request's content-type is not supported"),
    (b"DELETE /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
     b"HTTP method not allowed"),
]


def malformed(n, rate):
    rng = random.Random(100 + n)
    pace = Pace(rate)
    while pace.wait():
        request, status, body = rng.choice(MALFORMED)
        try:
            with c.connect() as s:
                s.sendall(request)
                r = c.Reader(s)
                reply = c.read_reply(r)
                if reply.status_line != status or reply.body != body:
                    fail(f"malformed {request[:40]!r}: got {reply!r}")
                # Answers to requests the layer cannot parse end the connection.
                if body == b"" and not r.at_end():
                    fail(f"malformed {request[:40]!r}: connection left open")
                count("malformed")
        except (OSError, c.Closed) as e:
            fail(f"malformed {request[:40]!r}: {e!r}")


def dropper(rate):
    """Connections left in the middle of a request. Resets come only once
    the service has surely taken the connection (it has sent something on
    it): under Wine a connection reset while still in the listen queue makes
    the accept fail with error 59, which pauses accepting for a second."""
    rng = random.Random(7)
    pace = Pace(rate)
    body = json.dumps({"path": DEMO, "arg": "lines:1"}).encode()
    i = 0
    while pace.wait():
        try:
            kind = i % 5
            s = c.connect()
            accepted = False
            if kind == 0:  # content-length body cut short
                s.sendall(c.post("/start", body)[:-rng.randint(1, len(body))])
            elif kind == 1:  # chunked body cut inside a chunk
                s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n40\r\n" + body[:10])
            elif kind == 2:  # head cut short
                s.sendall(c.post("/start", body)[:rng.randint(1, 40)])
            elif kind == 3:  # HTTP/2 body cut short, once the server's SETTINGS came
                s.sendall(c.PREFACE + c.frame(c.SETTINGS, 0, 0, b"") +
                          c.frame(c.HEADERS, c.END_HEADERS, 1, c.h2_request_block(
                              b"POST", b"/start", [(b"content-type", b"application/json")])) +
                          c.frame(c.DATA, 0, 1, body[:10]))
                c.read_frame(c.Reader(s))
                accepted = True
            else:  # the interim 100 Continue, then part of the body
                s.sendall(c.post("/start", body, extra=b"Expect: 100-continue\r\n")[:-len(body)])
                c.Reader(s).until(b"\r\n\r\n")
                s.sendall(body[:rng.randint(1, len(body) - 1)])
                accepted = True
            time.sleep(rng.random() * 0.02)
            if accepted and rng.random() < 0.5:
                c.reset_close(s)
            else:
                s.close()
            count("dropped")
        except (OSError, c.Closed) as e:
            fail(f"dropper {i}: {e!r}")
        i += 1


def trickle(rate):
    cases = [(c.get("/ping"), "HTTP/1.1 200 OK", DIGEST),
             (c.post("/start", b'{"path":"a"}'), "HTTP/1.1 400 Bad Request",
              b"Request body deserialize error: missing field `arg` at line 1 column 12")]
    pace = Pace(rate)
    i = 0
    while pace.wait():
        request, status, body = cases[i % 2]
        i += 1
        try:
            with c.connect() as s:
                for byte in request:
                    s.sendall(bytes([byte]))
                    time.sleep(0.005)
                reply = c.read_reply(c.Reader(s))
                if reply.status_line != status or reply.body != body:
                    fail(f"trickle: got {reply!r}")
                count("trickled")
        except (OSError, c.Closed) as e:
            fail(f"trickle: {e!r}")


# --- the run --------------------------------------------------------------------
# Kinds of count that are not requests answered.
NOT_SERVED = {"cycles", "dropped"}


def clients(watcher):
    """Every client with its rate bound (requests a second unless noted):
    together at most about 450 requests a second."""
    specs = [(cycler, (watcher, 1, 1.0))]  # cycles a second
    specs += [(h1_keepalive, (n, 60.0)) for n in range(4)]
    specs += [(h1_old_version, (10.0,)),
              (h2_pings, (3.0,)),  # runs of 20 streams a second
              (h2_logs, (5.0,)),
              (h2_load, (500, 100.0)),
              (malformed, (0, 20.0)),
              (malformed, (1, 20.0)),
              (dropper, (20.0,)),
              (trickle, (1.0,))]
    return [threading.Thread(target=f, args=a, name=f"{f.__name__} {i}", daemon=True)
            for i, (f, a) in enumerate(specs)]


def main():
    global stop_at
    session = service.session()
    watcher = LogsWatcher("cycler")
    # Warm-up: one of everything, so that what the service creates once
    # (the ring, the CNG provider, per-thread state) is in the baseline.
    stop_at = time.monotonic() + 120
    run_cycle(0, watcher)
    single(c.get("/ping"), "warm-up ping", DIGEST)
    out = run(["nghttp", URL + "/ping"])
    if out.stdout != DIGEST:
        fail(f"warm-up h2 ping: {out.stdout!r}")
    time.sleep(2)
    baseline = service.descriptor_counts()
    threads_before = c.thread_count(SERVICE_PID)
    print(f"baseline fds: service {baseline[0]}, wine server {baseline[1]}; service threads {threads_before}",
          flush=True)

    began = time.monotonic()
    stop_at = began + DURATION
    threads = clients(watcher)
    for t in threads:
        t.start()
    peak = service.descriptor_counts()
    last_report = began
    while any(t.is_alive() for t in threads):
        session.sample()
        ended = session.ended(began)
        if ended is None:
            try:
                peak = [max(a, b) for a, b in zip(peak, service.descriptor_counts())]
            except FileNotFoundError:
                session.sample()  # gone since the sample: the next one says what
                ended = session.ended(began)
        if ended is not None:
            # Printed whatever the clients' failures before it: this is the one that says why.
            print(f"FAIL: {ended}; {failures} client failures before", flush=True)
            return 1
        now = time.monotonic()
        if now > stop_at + GRACE:
            fail("clients still running after the time was up: " + ", ".join(t.name for t in threads if t.is_alive()))
            break
        if now - last_report >= 60:
            last_report = now
            with lock:
                served = sum(v for k, v in counts.items() if k not in NOT_SERVED)
            print(f"{now - began:.0f} s: {served} requests served, {failures} failures", flush=True)
        time.sleep(0.5)
    seconds = time.monotonic() - began

    if c.alive(SERVICE_PID):
        single(c.get("/ping"), "final ping", DIGEST)
    # Each kind of cycle (stopped, replaced, ended by itself, the long line)
    # comes once in a round of the plan; the warm-up was its first cycle.
    if counts.get("cycles", 0) < len(PLAN):
        fail(f"only {counts.get('cycles', 0)} start/stop cycles ran, not one round of the plan's {len(PLAN)}")
    after, leak = service.descriptors_back("fds", baseline, peak)
    if leak:
        fail(leak)
    threads_after = c.settle(lambda: c.thread_count(SERVICE_PID), threads_before, 30)
    print(f"service threads: {threads_before} -> {threads_after}", flush=True)
    if threads_after > threads_before:
        fail(f"threads did not come back: {threads_before} -> {threads_after}")
    with lock:
        served = sum(v for k, v in counts.items() if k not in NOT_SERVED)
        print("requests:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())), flush=True)
    print(f"soak: {seconds:.0f} s, {served} requests served, {failures} failures; descriptors before -> after: "
          f"service {baseline[0]} -> {after[0]}, wine server {baseline[1]} -> {after[1]}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
