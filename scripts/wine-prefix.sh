#!/usr/bin/env bash
# wine-prefix.sh start|stop PREFIX
# Makes a private Wine prefix (once) and keeps a persistent wine server for it,
# so that each test executable starts in a fraction of a second.
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
case "$action" in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1
      wineserver -w
    fi
    # The server must not hold the test runner's pipes open.
    wineserver -p </dev/null >/dev/null 2>&1
    # The first program of a session starts Wine's own background processes
    # (services, device manager), which live as long as the server; start
    # them here, away from any test's output pipes.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
