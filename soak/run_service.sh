#!/usr/bin/env bash
# Runs one Python check against the real service, registered with Wine's
# service control manager in a private prefix made and removed here.
#   run_service.sh <service.exe> <demo_child.exe> <digest file> <check.py> [args...]
# (soak.py takes the seconds to run: run_service.sh ... soak/soak.py 600.)
# The check gets, in its environment: KESTOVA_DIGEST (what ping must say),
# KESTOVA_DEMO (the demo child's Windows path), KESTOVA_SERVICE_PID and
# KESTOVA_WINESERVER_PID (Linux process ids, for /proc), and KESTOVA_LOGS (the
# folder of the run's logs, which are kept on a failure, see wine_service.sh).
# $service_debug (a WINEDEBUG value, +eventlog by default) is what Wine logs
# of the service manager and the services.
set -uo pipefail
service_exe=$1 demo_exe=$2 digest_file=$3 check=$4
shift 4
source "$(dirname "$0")/../wine_test_helpers/wine_service.sh"
wine_service_init
keep_logs_on_failure
# The service's events (the fatal report among them) reach its log through
# this channel.
service_debug=${service_debug:--all,+eventlog}

# Another run on this machine may hold the port for a while.
if ! wait_for 180 port_free; then log "FAIL: port $port stays taken by another program"; exit 1; fi
wine_service_prefix "$service_exe" "$demo_exe"

wine sc create "$name" binPath= "C:\\kestova\\$name.exe" type= own start= demand >>"$work/sc.log" 2>&1
wine sc start "$name" >>"$work/sc.log" 2>&1
if ! wait_for 60 port_open; then log "FAIL: the service never listened"; cat "$work/sc.log"; exit 1; fi
service_pid=$(prefix_pids "$name.exe" | head -n1)
wineserver_pid=$(prefix_pids wineserver | head -n1)
if [ -z "$service_pid" ] || [ -z "$wineserver_pid" ]; then log "FAIL: service or wine server process not found"; exit 1; fi
log "service running as Linux process $service_pid (wine server $wineserver_pid)"

KESTOVA_DIGEST=$(tr -d '"\n' <"$digest_file") KESTOVA_DEMO='C:\kestova\demo_child.exe' \
KESTOVA_SERVICE_PID=$service_pid KESTOVA_WINESERVER_PID=$wineserver_pid KESTOVA_LOGS=$work \
  python3 "$check" "$@" </dev/null
rc=$?
if [ "$(prefix_pids "$name.exe" | head -n1)" != "$service_pid" ]; then
  log "FAIL: the service process $service_pid has ended"; rc=1
fi
exit $rc
