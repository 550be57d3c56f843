#!/usr/bin/env bash
# bench/memory.sh: what a local client can make the service hold. Each load
# of bench/memory_loads.py (full-ring replies left unread on HTTP/1 and on
# zero-window HTTP/2 streams, also while the program writes, header lists of
# HPACK references, also on a field the service reads at window 0, request
# bodies that never end, the loads the service already takes well, and what
# a client opens: piles of starts with their clients waiting or gone,
# headers-only streams, idle sessions, the refused-stream flood) runs
# against a freshly started service under Wine's service control manager,
# then against nginx (the loads' HTTP/1 part) and nghttpd (their HTTP/2 part)
# on the same machine, all the service's loads first. Prints, per load, the
# resident memory of the server's process before, at the peak and after
# (for the loads whose goal says so, also 5 s after the connections closed),
# then the goal rows, met or missed.
# Runs alone or from bench/run.sh. Nothing here is a test: no figure is
# asserted.
#
# Settings (environment):
#   MEMORY_LOADS="all" or load names (python3 bench/memory_loads.py plan)
#   PEERS=1 (0: the service only)
#   WINDOWS_BUILD: build folder (default build/bench-windows, configured and
#     built here when missing targets)
#   SERVICE_EXE, DEMO_EXE: these programs instead of a build (to measure an
#     earlier build beside a newer one)
#   PORT_LOCK: a file to hold a lock on (flock) while the service's loads run
#     (the service holds its fixed port); released before the peers' loads
#   HOLD_SECONDS=20 SEND_SECONDS=60 SETTLE_SECONDS=30 STALL_SECONDS=10 BUDGET_MIB=64
#     (memory_loads.py: how long a load may take to reach its peak, to send,
#     and to give memory back; the service's memory budget)
#   STOP_WAIT_SECONDS=15 QUEUE_THREADS=2 (memory_loads.py: how long the
#     loads of starts wait for another client's stop; the threads the start
#     queue may add over idle, their goal row)
#   SESSIONS=1000 (memory_loads.py: the sessions idle-sessions opens; 3000
#     are more than the budget seats)
#   RESULTS_OUT: also write the tables there (markdown)
#   RESULTS_JSON: also keep the figures there (one JSON line per load and
#     server; `python3 bench/memory_loads.py report` prints them again)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$root/wine_test_helpers/wine_service.sh"
# Progress to standard error: standard output carries only the tables.
log() { echo "[$(date +%T)] $*" >&2; }

MEMORY_LOADS=${MEMORY_LOADS:-all} PEERS=${PEERS:-1}
WINDOWS_BUILD=${WINDOWS_BUILD:-$root/build/bench-windows}
P_NGINX=18092 P_NGHTTPD=18093
demo='C:\kestova\demo_child.exe'
loads() { python3 "$here/memory_loads.py" "$@" </dev/null; }

wine_service_init
results="$work/results.jsonl"
: >"$results"
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  wine_service_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

install_tools() {
  local need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v nghttpd >/dev/null || need+=(nghttp2-server)
  [ ${#need[@]} -eq 0 ] && return
  log "installing ${need[*]}"
  local sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; exit 1; }
}

build() {
  if [ ! -f "$WINDOWS_BUILD/build.ninja" ]; then
    log "configuring $WINDOWS_BUILD"
    (cd "$root" && cmake --preset windows -B "$WINDOWS_BUILD" -DBUILD_TESTING=OFF) >"$work/cfg.log" 2>&1 \
      || { tail -20 "$work/cfg.log" >&2; return 1; }
  fi
  log "building the service and the demo child in $WINDOWS_BUILD"
  cmake --build "$WINDOWS_BUILD" --target KestovaNetHelperService kestova_demo_child >"$work/build.log" 2>&1 \
    || { tail -20 "$work/build.log" >&2; return 1; }
}
find_bin() { find "$1" -name "$2" -type f -perm -u+x 2>/dev/null | head -1; }

# --- the service, one fresh process per load ----------------------------------
lock_port() {
  [ -n "${PORT_LOCK:-}" ] || return 0
  log "waiting for $PORT_LOCK"
  exec 9>"$PORT_LOCK"
  # Without the lock the service's loads must not run at all.
  flock 9 || { log "the lock $PORT_LOCK was not taken"; exit 1; }
}
unlock_port() {
  [ -n "${PORT_LOCK:-}" ] || return 0
  exec 9>&-
}
service_gone() { [ -z "$(prefix_pids "$name.exe")" ] && port_free; }
# Wine programs never get the lock's descriptor: one that outlived this run
# (the session's wine server does) would hold the lock.
service_up() {
  if ! wait_for 180 port_free; then log "127.0.0.1:$port stays taken by another program"; return 1; fi
  wine sc start "$name" </dev/null >>"$work/sc.log" 2>&1 9>&-
  if ! wait_for 60 port_open; then log "the service did not listen (see sc.log)"; return 1; fi
  service_pid=$(prefix_pids "$name.exe" | head -1)
  [ -n "$service_pid" ] || { log "the service's process was not found"; service_down; return 1; }
}
service_down() {
  # sc stop reports a broken pipe when the service ends inside its handler;
  # the process and the port tell.
  wine sc stop "$name" </dev/null >>"$work/sc.log" 2>&1 9>&-
  if ! wait_for 20 service_gone; then
    log "the service did not end on stop: ended by its process id"
    local pid
    for pid in $(prefix_pids "$name.exe"); do kill -9 "$pid" 2>/dev/null; done
    wait_for 20 service_gone
  fi
}
on_service() {  # on_service <load> <ring|writer|-> <parts>
  local load=$1 ring=$2 parts=$3
  log "$load: the service"
  service_up || return
  if [ "$ring" = ring ] && ! loads fill-ring --port "$port" --demo "$demo"; then
    log "$load: the ring could not be filled"
  else
    local writer=; [ "$ring" = writer ] && writer=--writer
    loads run "$load" --port "$port" --pid "$service_pid" --target service --parts "$parts" \
      --demo "$demo" --wineprefix "$WINEPREFIX" $writer >>"$results"
  fi
  service_down
}

# --- the peers, one fresh process per load ---------------------------------------
peer_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_peer() {
  local deadline=$((SECONDS + 10))
  until peer_port_open "$1"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
make_docroot() {
  mkdir -p "$work/docroot" "$work/nginx"
  loads logs-file "$work/docroot/logs"
  printf '%064d' 0 >"$work/docroot/ping"
  # One process each, so that its memory is the whole server's.
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 8192;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$P_NGINX;
    root $work/docroot;
    default_type text/plain;
  }
}
EOF
}
on_peer() {  # on_peer <nginx|nghttpd> <load> <part>
  local peer=$1 load=$2 part=$3 peer_port ping
  log "$load: $peer"
  if [ "$peer" = nginx ]; then
    peer_port=$P_NGINX ping=h1
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" </dev/null >/dev/null 2>&1 &
  else
    peer_port=$P_NGHTTPD ping=h2
    nghttpd --no-tls -n 1 -d "$work/docroot" "$P_NGHTTPD" </dev/null >"$work/nghttpd.log" 2>&1 &
  fi
  peer_pid=$!
  if wait_peer "$peer_port"; then
    loads run "$load" --port "$peer_port" --pid "$peer_pid" --target "$peer" --parts "$part" --ping "$ping" >>"$results"
  else
    log "$peer did not listen"
  fi
  kill "$peer_pid" 2>/dev/null
  wait "$peer_pid" 2>/dev/null
  peer_pid=
}

selected() { [ "$MEMORY_LOADS" = all ] || [[ " $MEMORY_LOADS " == *" $1 "* ]]; }

# --- main ------------------------------------------------------------------------
install_tools
if [ -n "${SERVICE_EXE:-}" ] && [ -n "${DEMO_EXE:-}" ]; then
  service_exe=$SERVICE_EXE demo_exe=$DEMO_EXE
else
  build || exit 1
  service_exe=$(find_bin "$WINDOWS_BUILD" "$name.exe")
  demo_exe=$(find_bin "$WINDOWS_BUILD" kestova_demo_child.exe)
fi
[ -n "$service_exe" ] && [ -n "$demo_exe" ] || { log "the service or the demo child did not build"; exit 1; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
wine_service_prefix "$service_exe" "$demo_exe" >&2
wine sc create "$name" binPath= "C:\\kestova\\$name.exe" type= own start= demand </dev/null >>"$work/sc.log" 2>&1
make_docroot

mapfile -t plan < <(loads plan)
lock_port
for line in "${plan[@]}"; do
  read -r load ring parts <<<"$line"
  selected "$load" && on_service "$load" "$ring" "$parts"
done
unlock_port
for line in "${plan[@]}"; do
  read -r load ring parts <<<"$line"
  selected "$load" && [ "$PEERS" = 1 ] || continue
  case $parts in *h1*) on_peer nginx "$load" h1 ;; esac
  case $parts in *h2*) on_peer nghttpd "$load" h2 ;; esac
done

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); nproc: $(nproc); memory: $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo);" \
       "$(nginx -v 2>&1 | sed 's/.*: //'), nghttpd $(nghttpd --version 2>&1 | sed 's/.*\///'), $(wine --version 2>/dev/null);" \
       "${SERVICE_EXE:+service $SERVICE_EXE, }commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null)"
  echo "load average before the run: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "settings: MEMORY_LOADS=\"$MEMORY_LOADS\" HOLD_SECONDS=${HOLD_SECONDS:-20} SEND_SECONDS=${SEND_SECONDS:-60}" \
       "SETTLE_SECONDS=${SETTLE_SECONDS:-30} BUDGET_MIB=${BUDGET_MIB:-64}"
  echo
  loads report "$results"
} | tee "${RESULTS_OUT:-/dev/null}"
if [ -n "${RESULTS_JSON:-}" ]; then cp "$results" "$RESULTS_JSON"; fi
