#!/usr/bin/env bash
# Runs one Python check against the real service, registered with Wine's
# service control manager in a private prefix made and removed here.
#   run_service.sh <service.exe> <demo_child.exe> <digest file> <check.py> [args...]
# The check gets, in its environment: KESTOVA_DIGEST (what ping must say),
# KESTOVA_DEMO (the demo child's Windows path), KESTOVA_SERVICE_PID and
# KESTOVA_WINESERVER_PID (Linux process ids, for /proc).
# Wine needs a persistent wine server and one Wine process kept alive, or the
# service manager ends with its last client; everything the service manager
# starts writes to files, never to pipes that would then never close.
set -uo pipefail
service_exe=$1 demo_exe=$2 digest_file=$3 check=$4
shift 4
name=KestovaNetHelperService
port=47890
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
dir="$WINEPREFIX/drive_c/kestova"

log() { echo "[$(date +%T)] $*"; }
prefix_pids() {  # processes of this prefix whose command line holds $1
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    if { tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$1" \
         && tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX"; } 2>/dev/null; then
      echo "$pid"
    fi
  done
}
cleanup() {
  wineserver -k >/dev/null 2>&1
  for pid in $(prefix_pids .); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
port_open() { (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; }
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.2; done
}
port_free() { ! port_open; }

# Another run on this machine may hold the port for a while.
if ! wait_for 180 port_free; then log "FAIL: port $port stays taken by another program"; exit 1; fi

log "making the prefix"
mkdir -p "$WINEPREFIX"
wineboot --init >"$work/wineboot.log" 2>&1
wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
mkdir -p "$dir"
cp "$service_exe" "$dir/$name.exe"
cp "$demo_exe" "$dir/demo_child.exe"
cp "$demo_exe" "$dir/keepalive.exe"
wine "$dir/keepalive.exe" "sleep:600000" </dev/null >/dev/null 2>&1 &

wine sc create "$name" binPath= "C:\\kestova\\$name.exe" type= own start= demand >>"$work/sc.log" 2>&1
wine sc start "$name" >>"$work/sc.log" 2>&1
if ! wait_for 60 port_open; then log "FAIL: the service never listened"; cat "$work/sc.log"; exit 1; fi
service_pid=$(prefix_pids "$name.exe" | head -n1)
wineserver_pid=$(prefix_pids wineserver | head -n1)
if [ -z "$service_pid" ] || [ -z "$wineserver_pid" ]; then log "FAIL: service or wine server process not found"; exit 1; fi
log "service running as Linux process $service_pid (wine server $wineserver_pid)"

KESTOVA_DIGEST=$(tr -d '"\n' <"$digest_file") KESTOVA_DEMO='C:\kestova\demo_child.exe' \
KESTOVA_SERVICE_PID=$service_pid KESTOVA_WINESERVER_PID=$wineserver_pid \
  python3 "$check" "$@" </dev/null
rc=$?
if [ "$(prefix_pids "$name.exe" | head -n1)" != "$service_pid" ]; then
  log "FAIL: the service process $service_pid has ended"; rc=1
fi
exit $rc
