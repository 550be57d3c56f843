#!/usr/bin/env bash
# bench/run.sh: the control interface, file hashing, capture, start latency
# and memory, each beside an anchor measured in the same run on the same
# machine; prints one table (median of RUNS runs, ratio to the anchor), then
# the goal rows. Everything listens on 127.0.0.1 only; every server started
# here is stopped on exit. Nothing here is a test: no figure is asserted.
# bench/PROFILE.md says where the time of a request goes (bench/profile.sh).
#
# Beside each server's req/s stands the CPU time it spent per request (user
# and system, all its threads, from /proc; for a Windows program under Wine
# with the wineserver's added): the load generator shares the machine, so a
# server that spends less per request also leaves more to the client.
#
# Settings (environment): RUNS=3 DURATION=3 (seconds per load run)
#   CONNS="16 32" (HTTP/1.1 keep-alive connections, one run each)
#   NEW_CONNS=16 (connections of the new-connection-per-request runs)
#   H2_LOADS="4x16 8x32" (h2load clients x streams each)
#   HASH_MIB=256 CAPTURE_LINES=1000000 CAPTURE_RUNS=1 PIPE_LINES=20000
#   START_RUNS=20 IDLE_CONNS=1000
#   IDLE_SECONDS=330 (the service left idle under Wine's service manager:
#   its context switches over that time; the hashing and capture figures
#   are taken meanwhile, in other Wine processes, so most of it overlaps)
#   HOST_BUILD, WINDOWS_BUILD: build folders (default build/bench-host and
#   build/bench-windows, configured and built here when missing targets).
#   RESULTS_OUT: also write the table there (markdown).
#   PORT_LOCK: a file to hold a lock on (flock) while the service itself
#   holds its fixed port, for machines where other runs need that port too.
#   MEMORY_LOADS: the loads of bench/memory.sh run after the rest ("all" by
#   default, "none" to leave them out; its tables follow the goal rows).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/wine.sh"
source "$root/bench/common.sh"
RUNS=${RUNS:-3} DURATION=${DURATION:-3} CONNS=${CONNS:-16 32} NEW_CONNS=${NEW_CONNS:-16}
H2_LOADS=${H2_LOADS:-4x16 8x32}
HASH_MIB=${HASH_MIB:-256} CAPTURE_LINES=${CAPTURE_LINES:-1000000} CAPTURE_RUNS=${CAPTURE_RUNS:-1}
PIPE_LINES=${PIPE_LINES:-20000} START_RUNS=${START_RUNS:-20} IDLE_CONNS=${IDLE_CONNS:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-330}
HOST_BUILD=${HOST_BUILD:-$root/build/bench-host}
WINDOWS_BUILD=${WINDOWS_BUILD:-$root/build/bench-windows}
# Ports: ours (host), nginx, nghttpd, ours under Wine, the Winsock anchor.
P_HOST=18081 P_NGINX=18082 P_NGHTTPD=18083 P_WINE=18084 P_WINSOCK=18085

work=$(mktemp -d /tmp/kestova-bench.XXXXXX)
wine_prefix_use "$work/prefix"
rows="$work/rows"   # group|what|value|unit|anchor|anchor value|better
goals="$work/goals" # figure|ratio|goal
: >"$rows"
: >"$goals"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  wine_session_end
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

row() { echo "$1|$2|$3|$4|$5|$6|$7" >>"$rows"; }

# --- tools ------------------------------------------------------------------
install_tools() {
  local need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v nghttpd >/dev/null || need+=(nghttp2-server)
  command -v h2load >/dev/null || need+=(nghttp2-client)
  command -v wrk >/dev/null || need+=(wrk)
  command -v openssl >/dev/null || need+=(openssl)
  command -v python3 >/dev/null || need+=(python3)
  command -v curl >/dev/null || need+=(curl)
  [ ${#need[@]} -eq 0 ] && return
  log "installing ${need[*]}"
  local sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; exit 1; }
}

# --- builds -------------------------------------------------------------------
build() {  # build <preset> <dir> <targets...>
  local preset=$1 dir=$2; shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    log "configuring $dir"
    (cd "$root" && cmake --preset "$preset" -B "$dir" -DBUILD_TESTING=OFF) >"$work/cfg-$preset.log" 2>&1 \
      || { tail -20 "$work/cfg-$preset.log" >&2; return 1; }
  fi
  log "building $* in $dir"
  cmake --build "$dir" --target "$@" >"$work/build-$preset.log" 2>&1 || { tail -20 "$work/build-$preset.log" >&2; return 1; }
}
find_bin() { find "$1" -name "$2" -type f -perm -u+x 2>/dev/null | head -1; }

# --- servers ------------------------------------------------------------------
start_nghttpd() {
  mkdir -p "$work/docroot"
  printf %s "$ping_text" >"$work/docroot/ping"
  nghttpd --no-tls -n "$(nproc)" -d "$work/docroot" $P_NGHTTPD >"$work/nghttpd.log" 2>&1 &
  nghttpd_pid=$!
  pids+=($!)
  wait_port $P_NGHTTPD 10
}
start_host_server() {
  "$host_server" $P_HOST >"$work/host-server.log" 2>&1 &
  host_pid=$!
  pids+=($host_pid)
  wait_port $P_HOST 10
}
make_prefix() {
  log "making a Wine prefix"
  wine_prefix_make "$work/wineboot.log"
  wine_session_start
  kb="$WINEPREFIX/drive_c/kb"
  mkdir -p "$kb"
  cp "$win_server" "$kb/kestova_bench_server.exe"
  cp "$winsock_server" "$kb/kestova_winsock_server.exe"
  cp "$win_bench" "$kb/kestova_bench_win.exe"
  cp "$demo_exe" "$kb/demo_child.exe"
}
start_wine_server() {
  (cd "$kb" && exec wine kestova_bench_server.exe $P_WINE </dev/null >"$work/wine-server.log" 2>&1) &
  pids+=($!)
  wait_port $P_WINE 30 || return 1
  # The anchor answers the same 64 bytes as the Windows build.
  local text
  text=$(curl -s --max-time 10 "http://127.0.0.1:$P_WINE/ping")
  (cd "$kb" && exec wine kestova_winsock_server.exe $P_WINSOCK "$text" </dev/null >"$work/winsock-server.log" 2>&1) &
  pids+=($!)
  wait_port $P_WINSOCK 30
}
stop_wine_server() {  # so that hashing and capture have the wine server to themselves
  local pid
  for pid in $(prefix_pids kestova_bench_server.exe) $(prefix_pids kestova_winsock_server.exe); do
    kill "$pid" 2>/dev/null
  done
}

# --- HTTP load ------------------------------------------------------------------
to_ms() {  # wrk latency ("812.00us", "1.20ms", "1.01s") -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; print n }'
}
cpu_ticks() {  # user + system clock ticks of the given processes, all their threads
  local pid sum=0
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$sum"
}
per_request_us() {  # <ticks> <requests> -> microseconds of CPU per request
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { if (n > 0) printf "%.2f\n", t / hz * 1e6 / n; else print "nan" }'
}
wrk_run() {  # wrk_run <port> <connections> [header] -> "req/s p99ms requests"
  local out args=(-t1 -c"$2" -d"${DURATION}s" --latency)
  [ -n "${3:-}" ] && args+=(-H "$3")
  out=$(wrk "${args[@]}" "http://127.0.0.1:$1/ping" 2>&1)
  echo "$out" >>"$work/wrk.log"
  local rps p99 n
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then log "wrk on $1 reported errors: $(grep -E 'Non-2xx' <<<"$out")"; fi
  echo "${rps:-nan} $(to_ms "${p99:-nan}") ${n:-0}"
}
h2_run() {  # h2_run <port> <clients> <streams> -> "req/s p99ms requests"
  local out log="$work/h2load-$1.tsv"
  rm -f "$log"
  out=$(h2load -t1 -c"$2" -m"$3" -D"$DURATION" --log-file="$log" "http://127.0.0.1:$1/ping" 2>&1)
  echo "$out" >>"$work/h2load.log"
  local rps p99 n
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  n=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")
  p99=$(awk -F'\t' '$2 == 200 {print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {if (NR) print v[int(NR*0.99+0.999999)]/1000; else print "nan"}')
  grep -q "failed, [1-9]\|errored [1-9]" <<<"$(grep '^requests:' <<<"$out")" && log "h2load on $1: $(grep '^requests:' <<<"$out")"
  echo "${rps:-nan} ${p99} ${n:-0}"
}
server_pids() {  # the processes whose CPU a server's figures count
  case $1 in
    ours) echo "$host_pid" ;;
    nginx) pgrep -P "$(cat "$work/nginx.pid")" ;;
    nghttpd) echo "$nghttpd_pid" ;;
    wine) echo "$(prefix_pids kestova_bench_server.exe | head -1) $(prefix_pids wineserver | head -1)" ;;
    winsock) echo "$(prefix_pids kestova_winsock_server.exe | head -1) $(prefix_pids wineserver | head -1)" ;;
    service) echo "$(prefix_pids KestovaNetHelperService.exe | head -1) $(prefix_pids wineserver | head -1)" ;;
  esac
}
measure() {  # measure <server> <mode> <load command...>: appends req/s, p99 and CPU per request
  local name=$1 mode=$2; shift 2
  local procs before after rps p99 n
  procs=$(server_pids "$name")
  before=$(cpu_ticks $procs)
  read -r rps p99 n <<<"$("$@")"
  after=$(cpu_ticks $procs)
  echo "$rps" >>"$work/$mode-rps-$name"
  echo "$p99" >>"$work/$mode-p99-$name"
  per_request_us $((after - before)) "$n" >>"$work/$mode-cpu-$name"
}
mode_label() {
  case $1 in
    ka*) echo "HTTP/1.1 keep-alive (wrk -c${1#ka})" ;;
    new) echo "HTTP/1.1 new connection per request (wrk -c$NEW_CONNS, Connection: close)" ;;
    h2-*) local load=${1#h2-}; echo "h2c multiplexed (h2load -c${load%x*} -m${load#*x})" ;;
  esac
}
label_of() {
  case $1 in
    ours) echo "ours (host)" ;; wine) echo "ours (Windows build, Wine)" ;;
    winsock) echo "minimal Winsock server (Wine)" ;; service) echo "the service (service manager, Wine)" ;;
    *) echo "$1" ;;
  esac
}
compare() {  # compare <mode> <subject> <anchor>: req/s, p99 and CPU rows
  local mode=$1 subject=$2 anchor=$3 group
  group="ping, $(mode_label "$mode")"
  [ -s "$work/$mode-rps-$subject" ] && [ -s "$work/$mode-rps-$anchor" ] || return
  row "$group" "$(label_of "$subject")" "$(median <"$work/$mode-rps-$subject")" "req/s" "$(label_of "$anchor")" "$(median <"$work/$mode-rps-$anchor")" higher
  row "$group" "$(label_of "$subject")" "$(median <"$work/$mode-p99-$subject")" "ms p99" "$(label_of "$anchor")" "$(median <"$work/$mode-p99-$anchor")" lower
  row "$group" "$(label_of "$subject")" "$(median <"$work/$mode-cpu-$subject")" "µs CPU per request" "$(label_of "$anchor")" "$(median <"$work/$mode-cpu-$anchor")" lower
}
goal() {  # goal <figure> <mode> <subject> <anchor> <rps|p99> <goal text>
  local a b
  a=$(median <"$work/$2-$5-$3" 2>/dev/null) b=$(median <"$work/$2-$5-$4" 2>/dev/null)
  echo "$1|$(awk -v a="$a" -v b="$b" 'BEGIN { if (b + 0 != 0 && a != "nan") printf "%.2f", a / b; else print "n/a" }')|$6" >>"$goals"
}
http_bench() {
  local servers=(ours nginx nghttpd)
  [ -n "$wine_ok" ] && servers+=(wine winsock)
  local r name port c load
  for r in $(seq "$RUNS"); do
    for name in "${servers[@]}"; do
      case $name in
        ours) port=$P_HOST ;; nginx) port=$P_NGINX ;; nghttpd) port=$P_NGHTTPD ;; wine) port=$P_WINE ;; winsock) port=$P_WINSOCK ;;
      esac
      log "round $r: $name"
      if [ "$name" != nghttpd ]; then  # nghttpd speaks HTTP/2 only
        for c in $CONNS; do measure "$name" "ka$c" wrk_run "$port" "$c"; done
        measure "$name" new wrk_run "$port" "$NEW_CONNS" "Connection: close"
      fi
      case $name in nginx|winsock) continue ;; esac  # HTTP/1 only
      for load in $H2_LOADS; do measure "$name" "h2-$load" h2_run "$port" "${load%x*}" "${load#*x}"; done
    done
  done
  local mode
  for mode in $(for c in $CONNS; do echo "ka$c"; done) new; do
    compare "$mode" ours nginx
    [ -n "$wine_ok" ] && compare "$mode" wine winsock
  done
  for load in $H2_LOADS; do
    compare "h2-$load" ours nghttpd
    [ -n "$wine_ok" ] && compare "h2-$load" wine ours
  done
  goal "ping, new connection per request, host build / nginx, CPU µs per request (goal <= 1.2)" new ours nginx cpu "<= 1.2"
  for load in $H2_LOADS; do
    goal "ping h2c multiplexed, host build / nghttpd, req/s, ${load/x/ x } streams (goal >= 1.0)" "h2-$load" ours nghttpd rps ">= 1.0"
  done
  if [ -n "$wine_ok" ]; then
    goal "new connection per request, Windows build / Winsock anchor under Wine, req/s (goal >= 0.95)" new wine winsock rps ">= 0.95"
    goal "new connection per request, Windows build / Winsock anchor under Wine, CPU µs per request (goal <= 1.1)" new wine winsock cpu "<= 1.1"
    for c in $CONNS; do
      goal "keep-alive, Windows build / Winsock anchor under Wine, req/s, wrk -c$c (goal >= 1.0)" "ka$c" wine winsock rps ">= 1.0"
    done
  fi
}

# --- Windows-side figures ------------------------------------------------------
hash_bench() {
  log "hashing a $HASH_MIB MiB file"
  head -c "$((HASH_MIB * 1048576))" /dev/urandom >"$kb/hash.bin"
  cat "$kb/hash.bin" >/dev/null  # both sides read from the page cache
  local ours theirs r t0 t1 digest_ours digest_openssl
  ours=$(cd "$kb" && wine kestova_bench_win.exe hash 'C:\kb\hash.bin' "$RUNS" </dev/null 2>"$work/hash.err" | tr -d '\r')
  digest_ours=$(awk 'NR==1 {print $2}' <<<"$ours")
  for r in $(seq "$RUNS"); do
    t0=$EPOCHREALTIME
    digest_openssl=$(openssl dgst -sha256 -r "$kb/hash.bin" | cut -d' ' -f1)
    t1=$EPOCHREALTIME
    echo "$t0 $t1" | awk -v mib="$HASH_MIB" '{print mib / ($2 - $1)}' >>"$work/hash-openssl"
  done
  [ "$digest_ours" = "$digest_openssl" ] || log "digests differ: service $digest_ours, openssl $digest_openssl"
  awk -v mib="$HASH_MIB" '{print mib / $1}' <<<"$ours" >"$work/hash-ours"
  # The same CNG hash with 1 MiB reads: whether the service's read size costs.
  (cd "$kb" && wine kestova_bench_win.exe cng 'C:\kb\hash.bin' "$RUNS" 1048576 </dev/null 2>>"$work/hash.err" | tr -d '\r') \
    | awk -v mib="$HASH_MIB" '{print mib / $1}' >"$work/hash-cng"
  row "SHA-256 of a $HASH_MIB MiB file" "file_sha256 (Wine, CNG)" "$(median <"$work/hash-ours")" "MiB/s" \
    "openssl dgst -sha256" "$(median <"$work/hash-openssl")" higher
  row "SHA-256 of a $HASH_MIB MiB file" "file_sha256 (Wine, CNG)" "$(median <"$work/hash-ours")" "MiB/s" \
    "CNG with 1 MiB reads (Wine)" "$(median <"$work/hash-cng")" higher
  rm -f "$kb/hash.bin"
}
capture_bench() {
  log "capture: $CAPTURE_LINES lines, $CAPTURE_RUNS run(s) captured, $RUNS to NUL"
  local out
  out=$(cd "$kb" && wine kestova_bench_win.exe capture 'C:\kb\demo_child.exe' "$CAPTURE_LINES" "$CAPTURE_RUNS" </dev/null 2>"$work/capture.err" | tr -d '\r')
  awk '{print $1}' <<<"$out" >"$work/capture-ours"
  if awk -v want="line $CAPTURE_LINES" '{ $1 = ""; sub(/^ /, ""); if ($0 != want) bad = 1 } END { exit !bad }' <<<"$out"; then
    log "capture: the ring's newest line was not \"line $CAPTURE_LINES\": $out"
  fi
  (cd "$kb" && wine kestova_bench_win.exe null 'C:\kb\demo_child.exe' "$CAPTURE_LINES" "$RUNS" </dev/null 2>"$work/null.err" | tr -d '\r') >"$work/capture-null"
  row "demo child writes $CAPTURE_LINES lines to stderr" "captured into the ring (launch to end of stream)" \
    "$(median <"$work/capture-ours")" "s" "stderr on NUL (launch to exit)" "$(median <"$work/capture-null")" lower
  # What the pipe itself costs: the same child into an anonymous pipe read
  # by plain ReadFile calls, beside the capture, on fewer lines.
  log "capture beside a plain pipe: $PIPE_LINES lines, $RUNS runs each"
  (cd "$kb" && wine kestova_bench_win.exe capture 'C:\kb\demo_child.exe' "$PIPE_LINES" "$RUNS" </dev/null 2>>"$work/capture.err" | tr -d '\r') \
    | awk '{print $1}' >"$work/capture-small"
  (cd "$kb" && wine kestova_bench_win.exe pipe 'C:\kb\demo_child.exe' "$PIPE_LINES" "$RUNS" </dev/null 2>"$work/pipe.err" | tr -d '\r') \
    | awk '{print $1}' >"$work/capture-pipe"
  row "demo child writes $PIPE_LINES lines to stderr" "captured into the ring" "$(median <"$work/capture-small")" "s" \
    "plain pipe, ReadFile 8 KiB, discarded" "$(median <"$work/capture-pipe")" lower
}
start_bench() {
  log "start latency: $START_RUNS POST /start"
  local body='{"path":"C:\\kb\\demo_child.exe","arg":"sleep:60000"}' r t reply
  for r in $(seq "$START_RUNS"); do
    t=$(curl -s -o "$work/start-reply" -w '%{time_total}' --max-time 20 -X POST -H 'content-type: application/json' \
      --data "$body" "http://127.0.0.1:$P_WINE/start")
    reply=$(cat "$work/start-reply")
    [ -n "$reply" ] && { log "start refused or failed: $reply"; return; }
    awk -v t="$t" 'BEGIN {print t * 1000}' >>"$work/start-ours"
    curl -s -o /dev/null --max-time 20 -X POST "http://127.0.0.1:$P_WINE/stop"
  done
  (cd "$kb" && wine kestova_bench_win.exe spawn 'C:\kb\demo_child.exe' "$START_RUNS" </dev/null 2>"$work/spawn.err" | tr -d '\r') \
    | awk '{print $1 * 1000}' >"$work/start-spawn"
  row "start latency (demo child)" "POST /start to reply (curl, Wine)" "$(median <"$work/start-ours")" "ms" \
    "bare CreateProcessW (Wine)" "$(median <"$work/start-spawn")" lower
}

# --- the service itself, under Wine's service control manager -----------------
service_bench() {
  local name=KestovaNetHelperService port=47890 r
  if [ -n "${PORT_LOCK:-}" ]; then
    exec 9>"$PORT_LOCK"
    log "waiting for $PORT_LOCK"
    flock 9
  fi
  # The service's port is fixed: never disturb whatever holds it already
  # (a running service, an end-to-end test).
  if port_open $port; then log "127.0.0.1:$port is taken: the service's own figures are left out"; return; fi
  cp "$service_exe" "$kb/$name.exe"
  # Services die soon after the last Wine client of the prefix has gone:
  # one idle Wine process stays alive meanwhile (ended with the session).
  # Outputs go to files, never pipes, which the service manager and the
  # service would inherit.
  if ! wine_session_hold "$work/hold.err" "$kb/demo_child.exe" sleep:600000; then
    log "Wine's service manager did not start: the service's own figures are left out"
    return
  fi
  wine sc create "$name" binPath= "C:\\kb\\$name.exe" type= own start= demand >>"$work/sc.log" 2>&1
  wine sc start "$name" >>"$work/sc.log" 2>&1
  if ! wait_port $port 30; then log "the service did not listen on $port (see sc.log)"; return; fi
  local pid
  pid=$(prefix_pids "$name.exe" | head -1)
  log "service process: $pid"
  local c=${CONNS%% *} n
  for r in $(seq "$RUNS"); do
    read -r rps p99 n <<<"$(wrk_run $port "$c")"; echo "$rps" >>"$work/svc-rps"; echo "$p99" >>"$work/svc-p99"
    measure service new wrk_run $port "$NEW_CONNS" "Connection: close"
  done
  row "ping, $(mode_label "ka$c")" "the service (service manager, Wine)" "$(median <"$work/svc-rps")" "req/s" \
    "ours (Windows build, Wine)" "$(median <"$work/ka$c-rps-wine")" higher
  row "ping, $(mode_label "ka$c")" "the service (service manager, Wine)" "$(median <"$work/svc-p99")" "ms p99" \
    "ours (Windows build, Wine)" "$(median <"$work/ka$c-p99-wine")" lower
  compare new service winsock
  [ -n "$pid" ] && memory_of "the service (Wine process)" "$pid" $port
  service_pid=$pid
}
threads_of() { ls "/proc/$1/task" 2>/dev/null | wc -l; }
switches_of() {  # voluntary + involuntary context switches of all threads of a process
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}'
}
# The service stays idle from here while other figures are taken in other
# Wine processes; service_idle_end reads what it did meanwhile.
service_idle_begin() {
  [ -n "${service_pid:-}" ] || return
  # The idle connections of the memory figure close first.
  sleep 10
  log "the service idles for ${IDLE_SECONDS}s from now"
  idle_from=$SECONDS
  idle_switches=$(switches_of "$service_pid")
}
service_idle_end() {
  [ -n "${service_pid:-}" ] || return
  local left=$((idle_from + IDLE_SECONDS - SECONDS))
  [ $left -gt 0 ] && { log "idle: $left s to go"; sleep "$left"; }
  local switches threads
  switches=$(( $(switches_of "$service_pid") - idle_switches ))
  threads=$(threads_of "$service_pid")
  row "the service idle (no child), Wine service manager" "threads of its process ($(nproc) logical processors)" \
    "$threads" "threads" "-" "" none
  row "the service idle (no child), Wine service manager" "context switches over $((SECONDS - idle_from)) s idle" \
    "$switches" "switches" "-" "" none
  # Wine's service dispatcher adds one thread of its own to every service.
  echo "the service's own idle threads (no child), N = $(nproc) logical processors (goal N + 3 or fewer)|$((threads - 1))|<= $(($(nproc) + 3))" >>"$goals"
  echo "the service's context switches over $((SECONDS - idle_from)) s idle (goal 0)|$switches|0" >>"$goals"
  wine sc stop KestovaNetHelperService >>"$work/sc.log" 2>&1
  wait_port_closed 47890
  [ -n "${PORT_LOCK:-}" ] && exec 9>&-
}
wait_port_closed() {
  local deadline=$((SECONDS + 20))
  while port_open "$1" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
}

# --- memory ----------------------------------------------------------------------
private_kib() {  # Private_Clean + Private_Dirty of a process, KiB
  awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"
}
hold_idle_connections() {  # <port> <count> <ready file> <release file>
  python3 - "$@" <<'EOF' &
import resource, socket, sys, time, os
port, count, ready, release = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port)); socks.append(s)
time.sleep(2)
# A connection the server has closed reads as end of stream.
open_now = 0
for s in socks:
    s.setblocking(False)
    try:
        open_now += 0 if s.recv(1) == b"" else 1
    except BlockingIOError:
        open_now += 1
open(ready, "w").write(str(open_now))
deadline = time.time() + 60
while not os.path.exists(release) and time.time() < deadline:
    time.sleep(0.1)
EOF
  pids+=($!)
}
memory_of() {  # memory_of <label> <pid> <port>
  local label=$1 pid=$2 port=$3 idle busy open_now
  curl -s -o /dev/null "http://127.0.0.1:$port/ping"
  sleep 1
  idle=$(private_kib "$pid")
  rm -f "$work/ready" "$work/release"
  hold_idle_connections "$port" "$IDLE_CONNS" "$work/ready" "$work/release"
  local deadline=$((SECONDS + 60))
  until [ -f "$work/ready" ] || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
  busy=$(private_kib "$pid")
  open_now=$(cat "$work/ready" 2>/dev/null || echo "?")
  touch "$work/release"
  row "private memory" "$label, idle" "$((idle / 1024)).$((idle % 1024 * 10 / 1024))" "MiB" "-" "" none
  row "private memory" "$label, $open_now of $IDLE_CONNS idle connections open" \
    "$((busy / 1024)).$((busy % 1024 * 10 / 1024))" "MiB" "$label, idle" "$((idle / 1024)).$((idle % 1024 * 10 / 1024))" lower
}

# --- table -----------------------------------------------------------------------
print_table() {
  {
    echo "| measurement | subject | median | unit | anchor | anchor median | ratio to anchor |"
    echo "|---|---|---:|---|---|---:|---:|"
    awk -F'|' '{
      ratio = "";
      if ($6 != "" && $6 + 0 != 0 && $3 != "nan") ratio = sprintf("%.2f (%s is better)", $3 / $6, $7);
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, ratio
    }' "$rows"
  } | tee "${RESULTS_OUT:-/dev/null}"
}

print_goals() {
  echo "| goal row | ratio | goal |"
  echo "|---|---:|---|"
  awk -F'|' '{printf "| %s | %s | %s |\n", $1, $2, $3}' "$goals"
}

machine_facts() {
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); nproc: $(nproc); CPU: $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo);" \
       "memory: $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo); kernel: $(uname -r);" \
       "$(nginx -v 2>&1 | sed 's/.*: //'), nghttpd $(nghttpd --version 2>&1 | sed 's/.*\///'), $(wine --version 2>/dev/null)"
  # Other work on the machine skews every figure: say how busy it was.
  echo "load average before the run: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "settings: RUNS=$RUNS DURATION=${DURATION}s CONNS=\"$CONNS\" NEW_CONNS=$NEW_CONNS H2_LOADS=\"$H2_LOADS\" HASH_MIB=$HASH_MIB" \
       "CAPTURE_LINES=$CAPTURE_LINES CAPTURE_RUNS=$CAPTURE_RUNS PIPE_LINES=$PIPE_LINES START_RUNS=$START_RUNS IDLE_CONNS=$IDLE_CONNS" \
       "IDLE_SECONDS=$IDLE_SECONDS"
}

# --- main ------------------------------------------------------------------------
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
install_tools
build host "$HOST_BUILD" kestova_bench_server || exit 1
host_server=$(find_bin "$HOST_BUILD" kestova_bench_server)
wine_ok=
if command -v wine >/dev/null &&
   build windows "$WINDOWS_BUILD" kestova_bench_server kestova_winsock_server kestova_bench_win kestova_demo_child; then
  win_server=$(find_bin "$WINDOWS_BUILD" kestova_bench_server.exe)
  winsock_server=$(find_bin "$WINDOWS_BUILD" kestova_winsock_server.exe)
  win_bench=$(find_bin "$WINDOWS_BUILD" kestova_bench_win.exe)
  demo_exe=$(find_bin "$WINDOWS_BUILD" kestova_demo_child.exe)
  [ -n "$win_server" ] && [ -n "$winsock_server" ] && [ -n "$win_bench" ] && [ -n "$demo_exe" ] && wine_ok=1
fi
service_exe=
if [ -n "$wine_ok" ] && build windows "$WINDOWS_BUILD" KestovaNetHelperService; then
  service_exe=$(find_bin "$WINDOWS_BUILD" KestovaNetHelperService.exe)
fi
[ -n "$wine_ok" ] || log "no Windows build: the Wine figures are left out"

start_host_server || { log "our host server did not start"; exit 1; }
# The anchors answer the very bytes of our ping reply.
ping_text=$(curl -s --max-time 10 "http://127.0.0.1:$P_HOST/ping")
[ ${#ping_text} -eq 64 ] || { log "our host server's ping answered '$ping_text'"; exit 1; }
start_nginx_ping $P_NGINX || { log "nginx did not start"; cat "$work/nginx/error.log" >&2; exit 1; }
start_nghttpd || { log "nghttpd did not start"; cat "$work/nghttpd.log" >&2; exit 1; }
if [ -n "$wine_ok" ]; then
  make_prefix
  start_wine_server || { log "the Windows build did not start under Wine"; wine_ok=; }
fi

http_bench
memory_of "ours (host)" "$host_pid" $P_HOST
if [ -n "$wine_ok" ]; then
  wine_pid=$(prefix_pids kestova_bench_server.exe | head -1)
  log "Wine process of our server: $wine_pid ($(tr '\0' ' ' <"/proc/$wine_pid/cmdline" 2>/dev/null))"
  [ -n "$wine_pid" ] && memory_of "ours (Windows build, Wine process)" "$wine_pid" $P_WINE
  start_bench
  if [ -n "$service_exe" ]; then service_bench; else log "the service executable did not build: its own figures are left out"; fi
  [ -n "${service_pid:-}" ] && goal "new connection per request, the service under its manager / Winsock anchor, req/s (goal >= 0.95)" new service winsock rps ">= 0.95"
  stop_wine_server
  service_idle_begin
  hash_bench
  capture_bench
  service_idle_end
  # After the service's own figures, with the port free again.
  if [ -n "$service_exe" ] && [ "${MEMORY_LOADS:-all}" != none ]; then
    log "memory under load (bench/memory.sh)"
    MEMORY_LOADS=${MEMORY_LOADS:-all} WINDOWS_BUILD=$WINDOWS_BUILD PORT_LOCK=${PORT_LOCK:-} \
      bash "$root/bench/memory.sh" </dev/null >"$work/memory.md"
  fi
fi

echo
machine_facts
echo
print_table
echo
print_goals | tee -a "${RESULTS_OUT:-/dev/null}"
if [ -s "$work/memory.md" ]; then
  echo
  tee -a "${RESULTS_OUT:-/dev/null}" <"$work/memory.md"
fi
