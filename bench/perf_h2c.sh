#!/usr/bin/env bash
# bench/perf_h2c.sh [server binary...]: where a server's CPU time goes under
# the h2c load of bench/side_by_side.sh (h2load -t1 -c8 -m32 GET /ping),
# each given host bench server and then nghttpd (one thread per logical
# processor, a 64-byte file), one after the other. perf samples the
# server's threads on the CPU clock (this VM has no hardware counters) for
# the whole run; the samples, divided by the frequency and by the requests
# h2load counted, give CPU µs per request, by where the code comes from and
# by function. Unlike bench/profile.sh (callgrind, one instruction count,
# the same on a busy machine), this is time on a real run with all its
# threads, so it moves with the machine's load: the load average is printed
# beside it.
#
# Settings (environment): DURATION=5 FREQ=1999 TOP=20 OUT=<folder> (keeps
#   perf.data files; default a temporary folder)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DURATION=${DURATION:-5} FREQ=${FREQ:-1999} TOP=${TOP:-20}
out=${OUT:-$(mktemp -d /tmp/kestova-perf.XXXXXX)}
mkdir -p "$out/docroot"
[ $# -gt 0 ] || set -- "$root/build/bench-host/bench/kestova_bench_server"
PORT=$((20000 + RANDOM % 20000))
pid=
stop_server() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=; }
trap stop_server EXIT
wait_port() {
  local deadline=$((SECONDS + 10))
  until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}

# Where a sample's function comes from, by its shared object and name.
by_origin() {  # <perf script output> <requests>
  python3 - "$1" "$2" "$FREQ" "$TOP" <<'EOF'
import collections, re, sys
path, requests, freq = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rules = [("the memory budget", r"[Bb]udget"), ("nghttp2", r"nghttp2"), ("llhttp", r"llhttp"),
         ("malloc and free", r"malloc|_int_free|_int_malloc|cfree|tcache|arena|operator new|operator delete|je_|jemalloc|sdallocx|mallocx"),
         ("locks and wake-ups", r"pthread_mutex|pthread_cond|futex|__lll_lock|pthread_spin"),
         ("kernel: network and scheduling", r"\[kernel"), ("asio", r"asio::"), ("http layer", r"\bhttp::"),
         ("router, handlers", r"service::"), ("libstdc++", r"libstdc\+\+|std::"), ("libc", r"libc\.so|libc-")]
groups, functions, total = collections.Counter(), collections.Counter(), 0
for line in open(path, errors="replace"):
    # perf script -F ip,sym,dso, the address cut off: "<symbol> (<dso>)" per
    # sample, its leaf frame only
    line = line.strip()
    if not line:
        continue
    total += 1
    m = re.match(r"(.*) \((.*)\)$", line)
    sym, dso = (m.group(1), m.group(2)) if m else (line, "?")
    if sym == "[unknown]":
        sym = f"[unknown] in {dso.rsplit('/', 1)[-1]}"
    key = f"{sym} ({dso.rsplit('/', 1)[-1]})"
    functions[key] += 1
    text = f"{sym} {dso}"
    groups[next((g for g, r in rules if re.search(r, text)), "other")] += 1
us = lambda n: n / freq / requests * 1e6
print(f"{total} samples, {total / freq:.2f} s of CPU, {requests} requests: {us(total):.2f} µs CPU per request")
print()
print("| origin | µs CPU per request | share |")
print("|---|---:|---:|")
for g, n in groups.most_common():
    print(f"| {g} | {us(n):.2f} | {100 * n / total:.1f} % |")
print()
print("| function (object) | µs CPU per request | share |")
print("|---|---:|---:|")
for f, n in functions.most_common(int(sys.argv[4])):
    print(f"| `{f[:110]}` | {us(n):.2f} | {100 * n / total:.1f} % |")
EOF
}

profile() {  # profile <label> <command...>: "@PORT@" in the command is the port
  local label=$1; shift
  PORT=$((PORT + 1))
  local command=("${@//@PORT@/$PORT}")
  "${command[@]}" >"$out/server-$label.log" 2>&1 &
  pid=$!
  wait_port || { echo "## $label: did not listen on $PORT"; stop_server; return 1; }
  h2load -t1 -c8 -m32 -D2 "http://127.0.0.1:$PORT/ping" >/dev/null 2>&1  # warm-up
  local before
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  perf record -F "$FREQ" -p "$pid" -o "$out/perf-$label.data" -- sleep $((DURATION + 1)) >"$out/perf-$label.log" 2>&1 &
  local perf_pid=$!
  sleep 0.5
  local h2out
  h2out=$(h2load -t1 -c8 -m32 -D"$DURATION" "http://127.0.0.1:$PORT/ping" 2>&1)
  wait "$perf_pid"
  stop_server
  local requests rps
  requests=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$h2out")
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$h2out")
  echo "## $label: $rps req/s (load average $before before, $(cut -d' ' -f1-3 /proc/loadavg) after)"
  echo
  # perf samples the whole of its window; the load ran DURATION of it, so
  # the idle rest adds nearly nothing.
  perf script -i "$out/perf-$label.data" -F ip,sym,dso 2>/dev/null | sed -E 's/^[[:space:]]*[0-9a-f]+ //' >"$out/samples-$label.txt"
  by_origin "$out/samples-$label.txt" "${requests:-0}"
  echo
}

n=0
for server in "$@"; do
  n=$((n + 1))
  echo "ours-$n: $server"
  echo
  profile "ours-$n" "$server" @PORT@
done
printf '%064d' 0 >"$out/docroot/ping"
profile nghttpd nghttpd --no-tls -n "$(nproc)" -d "$out/docroot" @PORT@
echo "perf files: $out" >&2
