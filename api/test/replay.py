#!/usr/bin/env python3
"""Replays every example reply of the control interface's OpenAPI document
against a running service and compares status, Content-Type and body exactly.

Each example reply carries in `x-request` the request that produces it:
  method, path     override the operation's own (default: the operation's)
  swapMethod       true: the operation's path with the other method (GET <-> POST)
  headers          extra request headers
  body             the raw body, or
  bodyExample      the name of one of the operation's request body examples,
                   sent with that media type as its Content-Type, or
  bodyFill         {"byte": c, "count": n}: n copies of c
  protocols        the protocols to replay it on (default both)
  before           requests sent first, their replies not checked
  pollSeconds      the reply may take that long to match (output captured
                   asynchronously)
Examples show the allowed digest as info.x-example-allowed-digest, replaced
here by the one the service was built with; x-fixtures are files the
examples name, written under the prefix's drive C first.

Requests go through curl, which speaks HTTP/1.1 and h2c with prior knowledge.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

def resolve(document, node):
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part.replace("~1", "/").replace("~0", "~")]
        node = target
    return node


def example_cases(document):
    """(name, request, expected) for every example reply, in document order."""
    for path, item in document["paths"].items():
        for method, operation in item.items():
            method = method.upper()
            body_examples = {}
            for media, content in resolve(document, operation.get("requestBody", {})).get("content", {}).items():
                for name, example in content.get("examples", {}).items():
                    body_examples[name] = (media, resolve(document, example)["value"])
            for status, response in operation["responses"].items():
                response = resolve(document, response)
                for media, content in response.get("content", {}).items():
                    for name, example in content.get("examples", {}).items():
                        example = resolve(document, example)
                        wanted = example.get("x-request")
                        if wanted is None:
                            raise SystemExit(f"{method} {path} {status} {name}: example without x-request")
                        request = build_request(path, method, wanted, body_examples)
                        label = f"{method} {path} -> {status} {name}"
                        yield label, status, wanted, request, (int(status), media, example["value"])


def build_request(path, method, wanted, body_examples):
    if wanted.get("swapMethod"):
        method = {"GET": "POST", "POST": "GET"}[method]
    request = {
        "method": wanted.get("method", method),
        "path": wanted.get("path", path),
        "headers": dict(wanted.get("headers", {})),
        "body": None,
    }
    if "bodyExample" in wanted:
        media, value = body_examples[wanted["bodyExample"]]
        request["headers"].setdefault("Content-Type", media)
        request["body"] = json.dumps(value).encode()
    elif "bodyFill" in wanted:
        request["body"] = wanted["bodyFill"]["byte"].encode() * wanted["bodyFill"]["count"]
    elif "body" in wanted:
        request["body"] = wanted["body"].encode()
    return request


def send(base, protocol, request, scratch):
    body_file = os.path.join(scratch, "reply")
    command = ["curl", "-s", "-S", "--max-time", "30", "-o", body_file, "-w", "%{http_code}\n%{content_type}",
               "-X", request["method"], "--http1.1" if protocol == "http/1.1" else "--http2-prior-knowledge",
               # curl would add a form Content-Type to a body, and Expect to a large one.
               "-H", "Expect:"]
    headers = request["headers"]
    if request["body"] is not None and "Content-Type" not in headers:
        command += ["-H", "Content-Type:"]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    if request["body"] is not None:
        data_file = os.path.join(scratch, "request")
        with open(data_file, "wb") as f:
            f.write(request["body"])
        command += ["--data-binary", "@" + data_file]
    command.append(base + request["path"])
    if os.path.exists(body_file):
        os.remove(body_file)
    done = subprocess.run(command, capture_output=True, text=True)
    status_line, _, content_type = done.stdout.partition("\n")
    body = b""
    if os.path.exists(body_file):
        with open(body_file, "rb") as f:
            body = f.read()
    if done.returncode != 0 and not status_line.strip("0"):
        return None, None, f"curl failed ({done.returncode}): {done.stderr.strip()}".encode()
    return int(status_line or 0), content_type or None, body


def write_fixtures(document, drive_c):
    for windows_path, content in document.get("x-fixtures", {}).items():
        relative = windows_path.split(":", 1)[1].lstrip("\\").replace("\\", "/")
        target = os.path.join(drive_c, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content.encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--document", required=True)
    parser.add_argument("--base", default="http://127.0.0.1:47890")
    parser.add_argument("--protocol", choices=["http/1.1", "h2c"], required=True)
    parser.add_argument("--allowed-digest", required=True)
    parser.add_argument("--drive-c", required=True)
    args = parser.parse_args()

    with open(args.document, encoding="utf-8") as f:
        document = json.load(f)
    placeholder = document["info"]["x-example-allowed-digest"]
    write_fixtures(document, args.drive_c)

    passed = failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        for label, status, wanted, request, (want_status, want_type, want_body) in example_cases(document):
            if args.protocol not in wanted.get("protocols", ["http/1.1", "h2c"]):
                continue
            want = (want_status, want_type, want_body.replace(placeholder, args.allowed_digest).encode())
            for before in wanted.get("before", []):
                send(args.base, args.protocol, {"method": before["method"], "path": before["path"],
                                                "headers": before.get("headers", {}),
                                                "body": before.get("body", "").encode() if "body" in before else None},
                     scratch)
            deadline = time.monotonic() + wanted.get("pollSeconds", 0)
            while True:
                got = send(args.base, args.protocol, request, scratch)
                if got == want or time.monotonic() >= deadline:
                    break
                time.sleep(0.2)
            if got == want:
                passed += 1
                print(f"ok: {label} [{args.protocol}]")
            else:
                failed += 1
                print(f"FAIL: {label} [{args.protocol}]\n  want {want!r}\n  got  {got!r}")
    print(f"api replay over {args.protocol}: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
