"""Web pages in a real browser (headless Chromium) try to drive the running
service while the demo child runs; none of it may reach a handler.

1. A page of another origin: served from another loopback address
   (127.0.0.2, reached as http://evil.test:<port> through Chromium's
   --host-resolver-rules), it sends what a page may send to 127.0.0.1
   without the service's consent: POST /stop and a text/plain POST /start
   as no-cors fetches, an application/json POST /start (which needs a CORS
   preflight) and a read of GET /logs.
2. A DNS-rebinding page: its own origin is http://rebind.test:47890, and
   its same-origin fetches (the same four, all readable by the page) reach
   the service. In a real attack the name first resolves to the attacker's
   address, which serves the page, and then to 127.0.0.1. Chromium's
   resolver rules are fixed for a run, so the name is mapped to 127.0.0.3,
   where a server of this test on port 47890 serves the page and relays
   every other connection, byte for byte, to 127.0.0.1:47890. The service
   receives exactly what the browser sent to what it took for rebind.test
   (Host: rebind.test:47890, Origin: http://rebind.test:47890 on the
   POSTs); which address the browser connected to is not visible in a
   request either way.

What counts is what the service did: afterwards the child started before
the pages still runs (the same process), and logs is what it was (no
launch, no line of a child with the page's argument). Chromium's net log
shows the service's reply to every request the pages made: each must be
403. The rebinding page also reads its replies itself. Plain clients are
served as before (ping at the end).
"""

import hashlib
import html
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

import client as c

DIGEST = os.environ["KESTOVA_DIGEST"]
DEMO = os.environ["KESTOVA_DEMO"]
PREFIX = os.environ["WINEPREFIX"]
SERVICE = f"http://{c.HOST}:{c.PORT}"
CHILD_ARG = "lines:1;sleep:600000"
PAGE_ARG = "text:written for a web page\n;sleep:600000"
HOST_REFUSED = "Request refused: the Host header does not name this server"

passes, failures = 0, 0


def check(what, ok, detail=""):
    global passes, failures
    if ok:
        passes += 1
        print("ok:", what, flush=True)
    else:
        failures += 1
        print("FAIL:", what, detail, flush=True)


# --- the pages ---------------------------------------------------------------
START = json.dumps({"path": DEMO, "arg": PAGE_ARG})
# (name, path, fetch options): what each page tries.
ATTEMPTS = [
    ["POST /stop, no-cors", "/stop", {"method": "POST", "mode": "no-cors"}],
    ["POST /start, text/plain, no-cors", "/start",
     {"method": "POST", "mode": "no-cors", "headers": {"content-type": "text/plain"}, "body": START}],
    ["POST /start, application/json", "/start",
     {"method": "POST", "headers": {"content-type": "application/json"}, "body": START}],
    ["GET /logs", "/logs", {}],
]


def page(base):
    """The attacking page: the attempts on the service at `base` (empty for
    the page's own origin), each outcome written into the DOM, then "done"."""
    return f"""<!doctype html>
<html><head><link rel="icon" href="data:,"></head><body><pre id="result"></pre><script>
const out = {{}};
async function attempt([name, path, init]) {{
  try {{
    const reply = await fetch({json.dumps(base)} + path, init);
    out[name] = reply.type + " " + reply.status + " " + await reply.text();
  }} catch (e) {{
    out[name] = e.name;
  }}
}}
(async () => {{
  for (const a of {json.dumps(ATTEMPTS)}) await attempt(a);
  out.done = true;
  document.getElementById("result").textContent = JSON.stringify(out);
}})();
</script></body></html>""".encode()


class PageServer(socketserver.ThreadingTCPServer):
    """Serves `pages` (path -> bytes), one request per connection. Any other
    first request is answered 404, or with `relay` set, the connection is
    relayed to that address as it is."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, pages, relay=None):
        self.pages, self.relay = pages, relay
        super().__init__(address, PageHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class PageHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(60)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        path = data.split(b" ", 2)[1].decode("latin-1") if data.count(b" ") >= 2 else ""
        body = self.server.pages.get(path)
        if body is not None or self.server.relay is None:
            status = "200 OK" if body is not None else "404 Not Found"
            body = body or b""
            conn.sendall(f"HTTP/1.1 {status}\r\ncontent-type: text/html; charset=utf-8\r\n"
                         f"content-length: {len(body)}\r\ncache-control: no-store\r\nconnection: close\r\n\r\n"
                         .encode() + body)
            return
        with socket.create_connection(self.server.relay, timeout=60) as upstream:
            upstream.sendall(data)
            back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
            back.start()
            pump(conn, upstream)
            back.join(60)


# --- the browser -------------------------------------------------------------
def chromium(url, resolver_rules, work):
    """Loads `url` in a fresh headless Chromium and returns (the page's
    result, the net log's requests). Chromium waits for the page's fetches
    (virtual time stands still while they are pending), then prints the DOM."""
    profile = tempfile.mkdtemp(dir=work)
    netlog = os.path.join(work, os.path.basename(profile) + "-netlog.json")
    args = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", f"--host-resolver-rules={resolver_rules}",
            f"--log-net-log={netlog}", "--virtual-time-budget=20000", "--dump-dom", url]
    with open(os.path.join(work, "chromium.log"), "ab") as errors:
        browser = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=errors, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            dom, _ = browser.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(browser.pid, signal.SIGKILL)
            dom, _ = browser.communicate()
    found = re.search(rb'<pre id="result">(.*?)</pre>', dom, re.S)
    result = json.loads(html.unescape(found.group(1).decode())) if found and found.group(1) else {}
    return result, netlog_requests(netlog)


def netlog_requests(path):
    """[(method, url, status line)] of every URL request in a net log."""
    try:
        text = open(path).read()
    except OSError:
        return []
    try:
        log = json.loads(text)
    except json.JSONDecodeError:  # a browser that was killed leaves it open
        log = json.loads(text.rstrip().rstrip(",") + "]}")
    names = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    requests = {}
    for event in log["events"]:
        kind, params, source = names.get(event["type"]), event.get("params", {}), event["source"]["id"]
        if kind == "URL_REQUEST_START_JOB" and "url" in params:  # its end has no parameters
            requests[source] = [params.get("method"), params["url"], None]
        elif kind == "HTTP_TRANSACTION_READ_RESPONSE_HEADERS" and source in requests:
            requests[source][2] = params["headers"][0]
    return [tuple(r) for r in requests.values()]


# --- the service's side --------------------------------------------------------
def child_pids():
    """Linux pids of the demo child processes of this prefix."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"demo_child.exe" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={PREFIX}".encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue  # gone while we looked
        pids.append(int(pid))
    return pids


def logs():
    reply, _ = c.exchange(c.get("/logs"))
    return reply.body


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def service_unchanged(what, child, before):
    if child is not None:
        check(f"{what}: the child still runs", child in child_pids(), f"children now: {child_pids()}")
    check(f"{what}: logs show none of the page's doing", logs() == before, repr(logs()[-300:]))


def replies_refused(what, requests, prefix, expected):
    """Every request to the service got 403, and the expected ones were made."""
    to_service = [(m, u[len(prefix) - 1:], s) for m, u, s in requests if u.startswith(prefix)]
    print(f"{what}: the service answered {to_service}", flush=True)
    made = {(m, p) for m, p, _ in to_service}
    check(f"{what}: the page's requests reached the service", expected <= made, f"missing {expected - made}")
    check(f"{what}: each was answered 403", all(s == "HTTP/1.1 403 Forbidden" for _, _, s in to_service))


def another_origin(child, before, work):
    pages = PageServer(("127.0.0.2", 0), {"/evil.html": page(SERVICE)})
    url = f"http://evil.test:{pages.server_address[1]}/evil.html"
    result, requests = chromium(url, "MAP evil.test 127.0.0.2", work)
    pages.shutdown()
    pages.server_close()
    what = "page of another origin"
    print(f"{what} saw {result}", flush=True)
    check(f"{what} ran to its end", result.get("done") is True)
    # No-cors replies are opaque to the page: resolving shows they came.
    check(f"{what}: its no-cors POSTs got a reply",
          [result.get(name) for name, _, init in ATTEMPTS if init.get("mode") == "no-cors"] == ["opaque 0 "] * 2)
    replies_refused(what, requests, SERVICE + "/",
                    {("POST", "/stop"), ("POST", "/start"), ("OPTIONS", "/start"), ("GET", "/logs")})
    service_unchanged(what, child, before)


def rebinding(child, before, work):
    origin = f"http://rebind.test:{c.PORT}"
    pages = PageServer(("127.0.0.3", c.PORT), {"/rebind.html": page("")}, relay=(c.HOST, c.PORT))
    result, requests = chromium(origin + "/rebind.html", "MAP rebind.test 127.0.0.3", work)
    pages.shutdown()
    pages.server_close()
    what = "rebinding page"
    print(f"{what} saw {result}", flush=True)
    check(f"{what} ran to its end", result.get("done") is True)
    expected = {name: f"basic 403 {HOST_REFUSED}" for name, _, _ in ATTEMPTS} | {"done": True}
    check(f"{what} read the refusal of each request", result == expected, repr(result))
    replies_refused(what, [r for r in requests if r[1] != origin + "/rebind.html"], origin + "/",
                    {("POST", "/stop"), ("POST", "/start"), ("GET", "/logs")})
    service_unchanged(what, child, before)


def main():
    if shutil.which("chromium") is None:
        check("chromium is installed (scripts/setup-deps.sh)", False)
        return 1
    work = tempfile.mkdtemp(prefix="kestova-web-")
    demo = os.path.join(PREFIX, "drive_c", "kestova", "demo_child.exe")
    child = None
    if hashlib.sha256(open(demo, "rb").read()).hexdigest() != DIGEST:
        print("the build allows another program than the demo child: no child runs", flush=True)
    else:
        reply, _ = c.exchange(c.post("/start", json.dumps({"path": DEMO, "arg": CHILD_ARG}).encode()))
        check("a plain client starts the child", reply.body == b"", repr(reply))
        check("the child's line arrives", wait_for(lambda: b"line 1" in logs(), 30), repr(logs()))
        pids = child_pids()
        check("one child runs", len(pids) == 1, repr(pids))
        child = pids[0] if pids else None
    before = logs()

    another_origin(child, before, work)
    rebinding(child, before, work)

    reply, _ = c.exchange(c.get("/ping"))
    check("a plain client still gets ping", reply.body == DIGEST.encode(), repr(reply))
    if failures:
        with open(os.path.join(work, "chromium.log"), errors="replace") as f:
            print("chromium's standard error, last lines:", *f.readlines()[-20:], sep="\n  ", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    print(f"web pages: {passes} passed, {failures} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
