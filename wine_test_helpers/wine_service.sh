# Sourced by the tests that run the service under Wine's service control
# manager, each in a private prefix made and removed by the test.
#   wine_service_init            sets WINEPREFIX, work, dir, name, port; trap
#   wine_service_prefix <service.exe> <demo_child.exe> [extra.exe...]
#       makes the prefix, a persistent session with one Wine process kept
#       alive (Wine's service manager ends with its last client), and copies
#       the programs to C:\kestova. With $service_debug set (a WINEDEBUG
#       value), Wine's debug output of the service manager and of every
#       service it starts lands in $work/services.log. The wine server's
#       own standard error, and how it ended, land in $work/wineserver.log.
#   keep_logs_on_failure        on a failing exit, the cleanup first copies
#       the logs of $work (not the prefix) to a folder of their own, and
#       names it
#   check <description> <command...>   counts the command's success in
#       passes, its failure in failures, and logs which
#   sc <args...>, service_gone          Wine's sc (output to $work/sc.log);
#       whether no process of the service is left
# Everything the service manager starts must write to files, never to pipes:
# it inherits them, and they then never close. The prefix, the session and
# prefix_pids come from scripts/wine.sh.

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine.sh"

log() { echo "[$(date +%T)] $*"; }

failures=0 passes=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); log "ok: $what"
  else failures=$((failures + 1)); log "FAIL: $what"; fi
}

wine_service_init() {
  name=KestovaNetHelperService
  port=47890
  work=$(mktemp -d)
  wine_prefix_use "$work/prefix"
  dir="$WINEPREFIX/drive_c/kestova"
  trap wine_service_cleanup EXIT
}

keep_logs=
keep_logs_on_failure() { keep_logs=1; }

wine_service_cleanup() {
  local status=$?
  wine_session_end
  if [ -n "$keep_logs" ] && [ "$status" -ne 0 ]; then keep_service_logs; fi
  if [ -n "${port_holder:-}" ]; then kill "$port_holder" 2>/dev/null; fi
  rm -rf "$work"
}

sc() { wine sc "$@" >>"$work/sc.log" 2>&1; }
service_gone() { [ -z "$(prefix_pids "$name.exe")" ]; }
port_open() { (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; }
port_free() { ! port_open; }
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.2; done
}

# Where the logs of a failed run go: a new folder under $KESTOVA_LOGS_DIR
# (the temporary folder unless set), outside the prefix that is removed.
keep_service_logs() {
  local kept
  kept=$(mktemp -d "${KESTOVA_LOGS_DIR:-${TMPDIR:-/tmp}}/kestova-service-logs.XXXXXX") || return
  find "$work" -maxdepth 1 -type f -exec cp -- {} "$kept/" \;
  log "the logs of this run (service manager, services, wine server) are kept in $kept"
}

# The prefix's wine server, persistent, in the foreground of a shell that
# writes how it ended: it catches its own crashes, says so on its standard
# error and exits with status 1, and nothing else would show it.
wine_service_server() {
  ( wineserver -f -p </dev/null >/dev/null 2>"$work/wineserver.log"
    status=$?
    echo "[$(date +%T)] the wine server ended with status $status" >>"$work/wineserver.log" ) </dev/null >/dev/null 2>&1 &
  wait_for 30 server_running
}
# -k0 sends no signal: it succeeds once a server holds the prefix's lock.
server_running() { wineserver -k0 </dev/null >/dev/null 2>&1; }

wine_service_prefix() {
  local service_exe=$1 demo_exe=$2; shift 2
  log "making the prefix"
  wine_prefix_make "$work/wineboot.log"
  wine_service_server || log "the wine server did not start"
  mkdir -p "$dir"
  cp "$service_exe" "$dir/$name.exe"
  cp "$demo_exe" "$dir/demo_child.exe"
  cp "$demo_exe" "$dir/keepalive.exe"
  local extra
  for extra in "$@"; do cp "$extra" "$dir/"; done
  # No other Wine program may start before the one that keeps the session:
  # the first program of a session becomes the service manager's parent.
  # It sleeps for as long as a sleep can last (24 days): a session that
  # ended with it would end the services too, in the middle of a long soak.
  WINEDEBUG=${service_debug:--all} wine_session_hold "$work/services.log" "$dir/keepalive.exe" "sleep:2147483647" ||
    log "the service manager did not start"
}
