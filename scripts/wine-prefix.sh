#!/usr/bin/env bash
# wine-prefix.sh start|stop PREFIX
# Makes a private Wine prefix (once) and keeps a persistent wine server for it,
# so that each test executable starts in a fraction of a second.
set -euo pipefail
action=$1
source "$(dirname "$0")/wine.sh"
wine_prefix_use "$2"
case "$action" in
  start)
    wine_prefix_make
    wine_session_start
    # The first program of a session starts Wine's own background processes
    # (services, device manager), which live as long as the server; start
    # them here, away from any test's output pipes.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wine_session_end
    ;;
esac
