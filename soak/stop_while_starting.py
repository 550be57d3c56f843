"""Stops that come while the program is starting a helper (stop_while_starting.py
[cycles], 40 by default): each cycle starts the demo child, which writes one
line and then starts a helper process, and stops it as soon as the line is in
the logs, which is while the helper is being created. The soak's cycles do
the same now and then; here every cycle does, so that a fault of that moment
shows within a minute. Wine's server crashes when a process is ended before
its first thread has reached it, and every process of the session ends with
it: the service must let such a helper finish its start before it ends the
program (docs/wine.md).

After every cycle the service's Wine session must still run; at the end ping
must answer and no demo child may be left.
"""

import json
import sys
import time

import client as c
import running_service as service
from running_service import DEMO, DIGEST

CYCLES = int(sys.argv[1]) if len(sys.argv) > 1 else 40
LINE_SECONDS = 30.0


def start(script):
    reply, _ = c.exchange(c.post("/start", json.dumps({"path": DEMO, "arg": script}).encode()), 60)
    return reply


def logs_end_with(line):
    """Polls logs until the newest line is `line`, at most LINE_SECONDS."""
    deadline = time.monotonic() + LINE_SECONDS
    while time.monotonic() < deadline:
        reply, _ = c.exchange(c.get("/logs"))
        if reply.body.endswith(line.encode() + b"\n"):
            return True
        time.sleep(0.01)
    return False


def cycle(k):
    """One start and its stop; the failure text, or None."""
    line = f"cycle {k:03d}"
    reply = start("hex:" + (line + "\n").encode().hex() + ";spawn:sleep:600000;sleep:600000")
    if reply.status_line != "HTTP/1.1 200 OK":
        return f"start: {reply!r}"
    if not logs_end_with(line):
        return "the line never reached the logs"
    reply, _ = c.exchange(c.post("/stop", b""), 60)
    if reply.status_line != "HTTP/1.1 200 OK":
        return f"stop: {reply!r}"
    return None


def main():
    session = service.session()
    began = time.monotonic()
    for k in range(CYCLES):
        try:
            failed = cycle(k)
        except (OSError, c.Closed) as e:
            failed = repr(e)
        session.sample()
        ended = session.ended(began)
        if ended is not None:
            print(f"FAIL: cycle {k}: {ended}", flush=True)
            return 1
        if failed:
            print(f"FAIL: cycle {k}: {failed}", flush=True)
            return 1
    reply, _ = c.exchange(c.get("/ping"))
    if reply.body != DIGEST:
        print(f"FAIL: final ping: {reply!r}", flush=True)
        return 1
    session.sample()
    left = [f"{name} ({pid})" for pid, name in session.running.items() if name == "demo_child.exe"]
    if left:
        print("FAIL: demo children left after the last stop: " + ", ".join(left), flush=True)
        return 1
    print(f"stop while starting: {CYCLES} cycles in {time.monotonic() - began:.0f} s, the session ran throughout",
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
