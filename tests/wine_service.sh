# Sourced by the tests that run the service under Wine's service control
# manager, each in a private prefix made and removed by the test.
#   wine_service_init            sets WINEPREFIX, work, dir, name, port; trap
#   wine_service_prefix <service.exe> <demo_child.exe> [extra.exe...]
#       makes the prefix, a persistent session with one Wine process kept
#       alive (Wine's service manager ends with its last client), and copies
#       the programs to C:\kestova. With $service_debug set (a WINEDEBUG
#       value), Wine's debug output of the service manager and of every
#       service it starts lands in $work/services.log.
# Everything the service manager starts must write to files, never to pipes:
# it inherits them, and they then never close.

log() { echo "[$(date +%T)] $*"; }

wine_service_init() {
  name=KestovaNetHelperService
  port=47890
  work=$(mktemp -d)
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all
  dir="$WINEPREFIX/drive_c/kestova"
  trap wine_service_cleanup EXIT
}

prefix_pids() {  # Wine processes of this prefix whose command line holds $1
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    # Processes come and go while the loop runs: a vanished one is no match.
    { tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$1" &&
      tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"; } 2>/dev/null
  done
}

wine_service_cleanup() {
  wineserver -k >/dev/null 2>&1
  for pid in $(prefix_pids .); do kill -9 "$pid" 2>/dev/null; done
  if [ -n "${port_holder:-}" ]; then kill "$port_holder" 2>/dev/null; fi
  rm -rf "$work"
}

port_open() { (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; }
port_free() { ! port_open; }
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.2; done
}

wine_service_prefix() {
  local service_exe=$1 demo_exe=$2; shift 2
  log "making the prefix"
  mkdir -p "$WINEPREFIX"
  wineboot --init >"$work/wineboot.log" 2>&1
  wineserver -w
  # Services created in the session that made the prefix can vanish.
  wineserver -p </dev/null >/dev/null 2>&1
  mkdir -p "$dir"
  cp "$service_exe" "$dir/$name.exe"
  cp "$demo_exe" "$dir/demo_child.exe"
  cp "$demo_exe" "$dir/keepalive.exe"
  local extra
  for extra in "$@"; do cp "$extra" "$dir/"; done
  # The first program of the session starts the service manager, which
  # passes its environment and its standard error, where Wine's debug output
  # goes, to each service process; no other Wine program may start before it
  # runs, or that program would become its parent.
  WINEDEBUG=${service_debug:--all} wine "$dir/keepalive.exe" "sleep:600000" \
    </dev/null >/dev/null 2>"$work/services.log" &
  wait_for 30 service_manager_runs || log "the service manager did not start"
}

service_manager_runs() { [ -n "$(prefix_pids 'services\.exe')" ]; }
