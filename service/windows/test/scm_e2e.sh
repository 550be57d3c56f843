#!/usr/bin/env bash
# End to end under Wine's service control manager, in a private prefix made
# and removed here:
#  1. registered as itself: start, RUNNING, ping; a program with a helper
#     process that shares its standard error, stopped by `stop` -> neither
#     runs; start it again, logs, interrogate, stop -> sc stop succeeds,
#     STOPPED, the process is gone, the port closed, the program and its
#     helper alive;
#  2. registered through a wrapper that records the exit code: stop -> exit 0;
#  3. the port already taken -> bind report on standard error and as an error
#     event in the event log, then fail-fast. Wine's ReportEventW writes each
#     event's strings to its eventlog debug channel, which the service
#     manager's debug output (services.log) collects for every service.
set -uo pipefail
service_exe=$1 demo_exe=$2 wrapper_exe=$3 control_exe=$4 digest_file=$5
source "$(dirname "$0")/../../../wine_test_helpers/wine_service.sh"
wine_service_init
service_debug=-all,err+eventlog
win_dir='C:\kestova'
http() { curl -s --max-time 20 "$@"; }
service_state() { wine "$dir/control_tool.exe" state "$name" 2>/dev/null | tr -d '\r'; }
port_closed() { ! port_open; }
state_is() { [ "$(service_state)" = "state $1" ]; }
logs_are() { [ "$(http http://127.0.0.1:$port/logs; echo x)" = "${1}x" ]; }
exit_code_is() { [ "$(tr -d '\r' <"$dir/exit.txt" 2>/dev/null)" = "$1" ]; }

cp "$wrapper_exe" "$work/service_wrapper.exe"
cp "$control_exe" "$work/control_tool.exe"
wine_service_prefix "$service_exe" "$demo_exe" "$work/service_wrapper.exe" "$work/control_tool.exe"

# --- 1: the service registered as itself --------------------------------
sc create "$name" binPath= "$win_dir\\$name.exe" type= own start= demand
sc start "$name"
check "reported running" wait_for 30 state_is 4
check "listening on $port" wait_for 30 port_open

digest=$(tr -d '"\n' <"$digest_file")
check "ping answers the allowed digest" [ "$(http http://127.0.0.1:$port/ping)" = "$digest" ]
if [ "$digest" != "$(sha256sum "$demo_exe" | cut -d' ' -f1)" ]; then
  log "the build allows another program than the demo child: launch checks skipped"
else
demo_count() { [ "$(prefix_pids demo_child.exe | wc -l)" -eq "$1" ]; }
start_with_helper() {
  http -X POST -H 'content-type: application/json' \
    --data "{\"path\":\"C:\\\\kestova\\\\demo_child.exe\",\"arg\":\"lines:3;spawn:sleep:600000;sleep:600000\"}" \
    http://127.0.0.1:$port/start
}
reply=$(start_with_helper)
check "start of a program with a helper replies with an empty body" [ -z "$reply" ]
check "the program and its helper run" wait_for 20 demo_count 2
check "stop replies with an empty body" [ -z "$(http -X POST http://127.0.0.1:$port/stop)" ]
check "stop has ended the program and its helper" wait_for 10 demo_count 0
reply=$(start_with_helper)
check "start again replies with an empty body" [ -z "$reply" ]
expected_logs=$'line 1\n\nline 2\n\nline 3\n\nline 1\n\nline 2\n\nline 3\n'
check "logs show the child's lines" wait_for 20 logs_are "$expected_logs"
interrogate=$(wine "$dir/control_tool.exe" control "$name" 4 2>/dev/null | tr -d '\r')
check "interrogate answered NO_ERROR while running ($interrogate)" [ "$interrogate" = "result 0 state 4" ]
check "the program and its helper run" wait_for 20 demo_count 2
fi

wine sc stop "$name" >>"$work/sc.log" 2>&1
check "sc stop succeeds" [ $? -eq 0 ]
check "the service manager sees it stopped" wait_for 30 state_is 1
check "the service process ends on stop" wait_for 30 service_gone
check "the port closes" wait_for 10 port_closed
if [ "$digest" = "$(sha256sum "$demo_exe" | cut -d' ' -f1)" ]; then
  check "the program and its helper keep running after the service stopped" demo_count 2
fi
for pid in $(prefix_pids demo_child.exe); do kill "$pid"; done
sc delete "$name"

# --- 2: exit code of a stop, through the wrapper -------------------------
wrapped="$win_dir\\service_wrapper.exe $win_dir\\$name.exe $win_dir\\stderr.txt $win_dir\\exit.txt"
sc create "$name" binPath= "$wrapped" type= own start= demand
sc start "$name"
check "wrapped service listens" wait_for 30 port_open
check "wrapped service answers ping" [ "$(http http://127.0.0.1:$port/ping)" = "$digest" ]
sc stop "$name"
check "exit code 0 after stop" wait_for 30 exit_code_is 0x00000000
check "nothing written on standard error" [ ! -s "$dir/stderr.txt" ]
sc delete "$name"
rm -f "$dir/exit.txt" "$dir/stderr.txt"

# --- 3: the port is already taken ----------------------------------------
python3 -c "
import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $port)); s.listen(1)
time.sleep(300)" &
port_holder=$!
wait_for 10 port_open
sc create "$name" binPath= "$wrapped" type= own start= demand
sc start "$name"
check "fail-fast after the bind failure" wait_for 30 exit_code_is 0xC0000409
report=$(tr -d '\r' <"$dir/stderr.txt" 2>/dev/null)
check "bind report on standard error ($report)" \
  grep -Eq '^error binding to 127\.0\.0\.1:47890: error creating server listener: .* \(os error 10048\)$' <<<"$report"
# Each debug line starts with the thread id: "0144:err:eventlog:...".
events=$(sed -n 's/^[0-9a-f]*:err:eventlog:ReportEventW //p' "$work/services.log")
check "the same report as an error event ($events)" [ "$events" = "L\"$report\"" ]
kill "$port_holder" 2>/dev/null; port_holder=
sc delete "$name"

echo "service e2e: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
