# Sourced, never run: a private Wine prefix, its session and its processes.
# Every function works on the prefix in $WINEPREFIX.
#   wine_prefix_use <dir>          exports WINEPREFIX=<dir> (made absolute) and
#                                  WINEDEBUG=-all
#   wine_prefix_make [log]         makes the prefix unless it exists (wineboot
#                                  output to <log>, default /dev/null) and ends
#                                  the session that made it
#   wine_session_start             a persistent wine server for the prefix, so
#                                  that each Wine program starts in ~0.15 s
#                                  instead of ~2 s
#   wine_session_hold <err> <exe> [args...]
#                                  starts <exe> under Wine in the background
#                                  (its standard error to the file <err>) as
#                                  the program that keeps the session alive,
#                                  and waits until Wine's service manager runs
#   wine_session_end               ends the wine server and every process of
#                                  the prefix still there
#   prefix_pids <pattern>          Linux ids of the prefix's Wine processes
#                                  whose command line holds <pattern>
# Wine programs started here never get the caller's pipes: whatever a Wine
# process inherits (the server, the service manager and every service) would
# keep a pipe open for as long as the session lasts.

wine_prefix_use() {
  # Wine takes only an absolute prefix.
  WINEPREFIX=$(realpath -m -- "$1")
  export WINEPREFIX WINEDEBUG=-all
}

wine_prefix_make() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  mkdir -p "$WINEPREFIX"
  wineboot --init </dev/null >"${1:-/dev/null}" 2>&1
  # Services registered in the session that made the prefix can vanish:
  # that session ends here.
  wineserver -w
}

wine_session_start() {
  # Fails (2) when the prefix's server already runs, which serves as well.
  wineserver -p </dev/null >/dev/null 2>&1 || true
}

wine_session_hold() {
  local err=$1; shift
  # Wine's service manager ends the services soon after the last Wine program
  # of the session has gone; this one stays. Started first in the session, it
  # also starts the service manager, which hands its environment (WINEDEBUG
  # included) and its standard error to each service it starts.
  nohup wine "$@" </dev/null >/dev/null 2>"$err" &
  local deadline=$((SECONDS + 30))
  until [ -n "$(prefix_pids 'services\.exe')" ]; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

wine_session_end() {
  [ -d "$WINEPREFIX" ] || return 0
  wineserver -k </dev/null >/dev/null 2>&1
  # A device manager (winedevice.exe) can outlive the server.
  local pid
  for pid in $(prefix_pids .); do kill -9 "$pid" 2>/dev/null; done
  return 0
}

prefix_pids() {
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    # Processes come and go while the loop runs: a vanished one is no match.
    { tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$1" &&
      tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"; } 2>/dev/null
  done
  return 0
}
