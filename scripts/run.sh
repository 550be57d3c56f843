#!/usr/bin/env bash
# scripts/run.sh [start|stop]
# start (default): sets up the toolchain, builds the service, makes a Wine
#   prefix, registers KestovaNetHelperService with Wine's service control
#   manager, starts it and shows that it answers: ping, a start of the demo
#   child, its logs. The service keeps running afterwards.
# stop: stops and removes the service and ends the Wine session.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine.sh"
wine_prefix_use "$root/build/run-prefix"
name=KestovaNetHelperService
# The allowed program runs only from a folder that only trusted accounts
# can change: Program Files, as on Windows.
dir="$WINEPREFIX/drive_c/Program Files/Kestova"
url=http://127.0.0.1:47890

stop() {
  wine sc stop "$name" >/dev/null 2>&1 || true
  wine sc delete "$name" >/dev/null 2>&1 || true
  wine_session_end
  echo "service stopped and removed"
}

start() {
  bash "$root/scripts/setup-deps.sh"
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target KestovaNetHelperService kestova_demo_child
  wine_prefix_make
  # A persistent Wine session with one program kept alive. Output goes to
  # files, never pipes, which the service manager would inherit.
  wine_session_start
  mkdir -p "$dir"
  cp "$root/build/windows/$name.exe" "$dir/"
  cp "$root/build/windows/demo/kestova_demo_child.exe" "$dir/demo_child.exe"
  if [ -z "$(prefix_pids 'keepalive\.exe')" ]; then
    cp "$root/build/windows/demo/kestova_demo_child.exe" "$dir/keepalive.exe"
    wine_session_hold /dev/null "$dir/keepalive.exe" "sleep:2147483647" ||
      { echo "Wine's service manager did not start" >&2; exit 1; }
  fi
  wine sc delete "$name" >/dev/null 2>&1 || true
  wine sc create "$name" binPath= '"C:\Program Files\Kestova\KestovaNetHelperService.exe"' type= own start= demand \
    >"$root/build/run-sc.log" 2>&1
  wine sc start "$name" >>"$root/build/run-sc.log" 2>&1
  for _ in $(seq 1 100); do curl -s -o /dev/null "$url/ping" && break; sleep 0.2; done

  echo "GET  /ping  -> $(curl -s "$url/ping")"
  echo "POST /start -> '$(curl -s -X POST -H 'content-type: application/json' \
    --data '{"path":"C:\\Program Files\\Kestova\\demo_child.exe","arg":"lines:3"}' "$url/start")'"
  sleep 1
  echo "GET  /logs  ->"
  curl -s "$url/logs"
  echo
  echo "The service runs under Wine (prefix $WINEPREFIX) on $url."
  echo "Stop and remove it with: scripts/run.sh stop"
}

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 [start|stop]" >&2; exit 2 ;;
esac
