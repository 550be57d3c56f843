#!/usr/bin/env bash
# Started from a prompt, the service executable cannot reach the service
# control manager: it prints exactly one "Error: " line naming error 1063,
# exits with code 1 and opens no socket.
set -uo pipefail
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

wine "$exe" </dev/null >"$work/stdout" 2>"$work/stderr"
code=$?
fail() { echo "FAIL: $*"; echo "--- stderr:"; cat "$work/stderr"; exit 1; }

[ "$code" -eq 1 ] || fail "exit code $code, expected 1"
tr -d '\r' <"$work/stderr" >"$work/lines"
[ "$(wc -l <"$work/lines")" -eq 1 ] || fail "expected exactly one line on standard error"
grep -Eq '^Error: operating-system call failed: code 1063, category other, message ".*"$' "$work/lines" \
  || fail "unexpected error line"
[ ! -s "$work/stdout" ] || fail "nothing belongs on standard output"
if (exec 3<>/dev/tcp/127.0.0.1/47890) 2>/dev/null; then fail "something listens on 47890"; fi
echo "direct start: 1 passed, 0 failed"
