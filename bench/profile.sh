#!/usr/bin/env bash
# bench/profile.sh [server binary]: where the host bench server spends its
# instructions per request. The server runs under valgrind's callgrind; the
# counters are zeroed after a warm-up, a fixed number of requests is sent,
# and the counters are dumped: the instructions per request are the dump's
# total divided by the requests, the same on a busy machine as on a quiet
# one. A second pass under strace counts the system calls per request (the
# kernel's share, which callgrind does not see).
#
# Settings (environment): REQUESTS=4000 TOP=25 (entries listed per mode)
#   MODES="h1 h1new h2" (wrk-like keep-alive, a new connection per request,
#   h2c multiplexed), OUT=<folder> (keeps the callgrind files; default a
#   temporary folder).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
server=${1:-$root/build/bench-host/bench/kestova_bench_server}
REQUESTS=${REQUESTS:-4000} TOP=${TOP:-25} MODES=${MODES:-"h1 h1new h2"}
# Each server gets a port of its own, from a random start: the listener sets
# no address-reuse option, so a port whose closed connections linger in
# TIME_WAIT (from this run or the last) cannot be bound again at once.
PORT=$((20000 + RANDOM % 20000))
out=${OUT:-$(mktemp -d /tmp/kestova-profile.XXXXXX)}
mkdir -p "$out"
[ -x "$server" ] || { echo "no server binary at $server (run bench/run.sh once, or give its path)" >&2; exit 1; }
pid=

stop_server() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=; }
trap stop_server EXIT
wait_port() {
  local deadline=$((SECONDS + 60))
  until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.2; done
}

# One new connection per request, each closed by the server after its reply.
new_connections() {
  python3 - "$PORT" "$1" <<'EOF'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
for _ in range(n):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        while s.recv(4096):
            pass
EOF
}

load() {  # load <mode> <requests>
  case $1 in
    h1) h2load --h1 -n "$2" -c16 "http://127.0.0.1:$PORT/ping" >"$out/load-$1.log" 2>&1 ;;
    h1new) new_connections "$2" ;;
    h2) h2load -n "$2" -c4 -m16 "http://127.0.0.1:$PORT/ping" >"$out/load-$1.log" 2>&1 ;;
  esac
}

# Thread entry points, which callgrind lists with the cost of all they call.
roots='libc-start|below main|clone\.S|start_thread|_M_run\(\)|:main( |$)|run_on_runtime|\?\?\?:0x[0-9a-f]+ \[[^]]*(ld-linux|libstdc)'

profile_mode() {  # callgrind: instructions per request and the top functions
  local mode=$1
  PORT=$((PORT + 1))
  valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$mode" "$server" "$PORT" >"$out/valgrind-$mode.log" 2>&1 &
  pid=$!
  wait_port || { echo "## $mode: the server did not start under valgrind (port $PORT)"; return 1; }
  load "$mode" 200
  callgrind_control -z "$pid" >/dev/null
  load "$mode" "$REQUESTS"
  callgrind_control -d "$pid" >/dev/null
  stop_server
  local dump
  dump=$(ls -t "$out/callgrind.$mode".* | head -1)
  local total
  total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  echo "## $mode: $((total / REQUESTS)) instructions per request ($total over $REQUESTS requests)"
  echo
  echo '```'
  callgrind_annotate --inclusive=no --threshold=100 "$dump" 2>/dev/null \
    | awk '/file:function/ {on = 1; getline; next} on && NF' \
    | grep -Ev "$roots" | head -"$TOP" \
    | sed -E 's| \[/usr/lib/x86_64-linux-gnu/(lib[a-z0-9_+]+)[^]]*\]$| (\1)|; s| \[[^]]*\]$||; s|/usr/include/||;
              s|'"$root"'/||; s|\./[^ ]*/([^/ ]+:)|\1|' | cut -c1-150
  echo '```'
  echo
  echo "By origin, instructions per request:"
  echo
  callgrind_annotate --inclusive=no --threshold=100 "$dump" 2>/dev/null | by_origin "$REQUESTS"
  echo
}

by_origin() {  # the function list of callgrind_annotate, summed by where the code comes from
  python3 -c '
import re, sys
requests, groups, listing = int(sys.argv[1]), {}, False
rules = [("malloc/free", r"malloc\.c|arena\.c|operator new|operator delete"), ("nghttp2", r"nghttp2"),
         ("llhttp", r"llhttp"), ("asio", r"/asio/"), ("http layer", r"wt-perf/http/|http::"),
         ("router, handlers", r"wt-perf/service|hub::"), ("locks", r"pthread_mutex|futex"),
         ("libstdc++ (inline)", r"c\+\+/12")]
for line in sys.stdin:
    if "file:function" in line:
        listing = True
        continue
    m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)", line)
    if not listing or not m:
        if listing and groups: break
        continue
    if re.search(sys.argv[2], m.group(2)): continue
    group = next((g for g, r in rules if re.search(r, m.group(2))), "other (libc, kernel entry, ...)")
    groups[group] = groups.get(group, 0) + int(m.group(1).replace(",", ""))
for g, n in sorted(groups.items(), key=lambda x: -x[1]):
    print(f"- {g}: {n // requests}")
' "$1" "$roots"
}

syscalls_mode() {  # strace: system calls per request, by name
  local mode=$1
  PORT=$((PORT + 1))
  strace -f -c -o "$out/strace-$mode" "$server" "$PORT" >/dev/null 2>&1 &
  pid=$!
  wait_port || return 1
  load "$mode" "$REQUESTS"
  # Ending the server, not strace, makes strace write its summary and exit.
  kill "$(pgrep -P "$pid")" 2>/dev/null
  wait "$pid" 2>/dev/null; pid=
  # strace -c columns: % time, seconds, usecs/call, calls, [errors], syscall.
  awk -v n="$REQUESTS" -v mode="$mode" '$1 ~ /^[0-9.]+$/ && $NF != "total" {calls[$NF] = $4}
       END {s = 0; line = ""; for (c in calls) { s += calls[c]; if (calls[c] / n >= 0.05) line = line sprintf(" %s %.2f", c, calls[c] / n) }
            printf "%s: %.2f system calls per request:%s\n", mode, s / n, line}' "$out/strace-$mode"
}

for mode in $MODES; do profile_mode "$mode"; done
echo '```'
for mode in $MODES; do syscalls_mode "$mode"; done
echo '```'
echo "callgrind files: $out" >&2
