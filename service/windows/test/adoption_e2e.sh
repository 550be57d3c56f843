#!/usr/bin/env bash
# The program across restarts of the service, under Wine's service control
# manager, in a private prefix made and removed here:
#  1. a program with a helper, the service restarted: the new instance
#     adopts both (an information event names them), `logs` holds none of
#     their output, `stop` ends both;
#  2. two restarts in a row, then `start`: exactly one program runs;
#  3. a program with a helper that broke away from its job: only the program
#     is adopted, and the helper outlives the stop;
#  4. records that do not match (another process under the recorded id,
#     another creation time, a handle that is no job): nothing is adopted, a
#     warning says why, and `stop` leaves the program alone;
#  5. start and stop cycling with restarts mixed in, one program at most;
#  6. the events of the program's lifetime: launch (path, process id, the
#     argument's length and never its text), refusal (the reply's text),
#     stop (process ids and exit codes), an end by itself; beyond ten
#     refusals a second one event that counts those left out, and a start
#     amid a burst of refusals still logged;
#  7. a program that ends at its first failed write, across `sc stop` and
#     `sc start`: it runs on, and the new instance's `logs` goes on with its
#     lines.
# Wine's ReportEventW writes each event's strings to its eventlog debug
# channel (information events as trace, warnings as warn), which the service
# manager's debug output (services.log) collects for every service.
set -uo pipefail
service_exe=$1 demo_exe=$2 digest_file=$3
source "$(dirname "$0")/../../../wine_test_helpers/wine_service.sh"
wine_service_init
service_debug=-all,+eventlog
win_dir='C:\kestova'
record_key='HKLM\Software\Kestova\KestovaNetHelperService\Program'
http() { curl -s --max-time 30 "$@"; }
port_closed() { ! port_open; }
demo_count() { [ "$(prefix_pids demo_child.exe | wc -l)" -eq "$1" ]; }
start() {  # start <script>: the reply's body
  http -X POST -H 'content-type: application/json' \
    --data "{\"path\":\"C:\\\\kestova\\\\demo_child.exe\",\"arg\":\"$1\"}" http://127.0.0.1:$port/start
}
stop() { http -X POST http://127.0.0.1:$port/stop; }
logs() { http http://127.0.0.1:$port/logs; }
# The service's own stop leaves the program running; the next instance
# starts with it.
restart() {
  sc stop "$name"
  wait_for 30 service_gone && wait_for 10 port_closed || log "the service did not stop"
  sc start "$name"
  wait_for 30 port_open || log "the service did not listen again"
}
# Every event's text so far, one a line, as Wine's debug output quotes it
# (a backslash doubled). Each debug line starts with the thread id.
events() { sed -n 's/^[0-9a-f]*:[a-z]*:eventlog:ReportEventW L"\(.*\)"$/\1/p' "$work/services.log"; }
events_since() { events | tail -n +"$(($1 + 1))"; }
event_count() { events | wc -l; }
has_event() { events_since "$1" | grep -qxF -- "$2"; }
has_event_like() { events_since "$1" | grep -Eqx -- "$2"; }
end_demo_children() { local pid; for pid in $(prefix_pids demo_child.exe); do kill "$pid"; done; wait_for 10 demo_count 0; }
# The process ids a program wrote as "pid=N" lines into the logs.
logged_pids() { logs | sed -n 's/^pid=\([0-9]*\)\r\{0,1\}$/\1/p'; }
# The record's values through regedit (Wine's reg prints a REG_QWORD as
# "(null)"), as decimal numbers: record_value <name>, empty when absent.
record_value() {
  rm -f "$WINEPREFIX/drive_c/record.reg"
  wine regedit /E 'C:\record.reg' "${record_key/HKLM/HKEY_LOCAL_MACHINE}" >/dev/null 2>&1
  [ -f "$WINEPREFIX/drive_c/record.reg" ] || return 0
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/record.reg" | tr -d '\r' | python3 -c '
import sys
name = sys.argv[1]
for line in sys.stdin:
    key, _, value = line.strip().partition("=")
    if key != "\"%s\"" % name: continue
    if value.startswith("dword:"): print(int(value[6:], 16))
    elif value.startswith("hex(b):"): print(int.from_bytes(bytes.fromhex(value[7:].replace(",", "")), "little"))' "$1"
}
set_record_value() {  # set_record_value <name> <REG_DWORD|REG_QWORD> <decimal number>
  local data
  if [ "$2" = REG_DWORD ]; then data=$(printf 'dword:%08x' "$3")
  else data="hex(b):$(python3 -c 'import sys; print(",".join("%02x" % b for b in int(sys.argv[1]).to_bytes(8, "little")))' "$3")"
  fi
  printf 'REGEDIT4\r\n\r\n[%s]\r\n"%s"=%s\r\n' "${record_key/HKLM/HKEY_LOCAL_MACHINE}" "$1" "$data" \
    >"$WINEPREFIX/drive_c/change.reg"
  wine regedit /S 'C:\change.reg' >>"$work/sc.log" 2>&1
}

wine_service_prefix "$service_exe" "$demo_exe"
digest=$(tr -d '"\n' <"$digest_file")
if [ "$digest" != "$(sha256sum "$demo_exe" | cut -d' ' -f1)" ]; then
  log "the build allows another program than the demo child: nothing to launch"
  exit 0
fi
sc create "$name" binPath= "$win_dir\\$name.exe" type= own start= demand
sc start "$name"
check "listening on $port" wait_for 30 port_open

# --- 1: restart, then stop ----------------------------------------------
seen=$(event_count)
arg='pid;spawn:pid,sleep:600000;sleep:600000'
check "start of a program with a helper" [ -z "$(start "$arg")" ]
check "the program and its helper run" wait_for 20 demo_count 2
wait_for 10 eval '[ "$(logged_pids | wc -l)" -eq 2 ]'
pids=($(logged_pids))
check "the launch is logged with the path, the process id and the argument's length" \
  has_event "$seen" "Program started: C:\\\\kestova\\\\demo_child.exe, process id ${pids[0]}, argument of ${#arg} bytes."
restart
check "the adoption names the program and its helper" \
  has_event "$seen" "Program of an earlier instance of the service adopted: process ids ${pids[0]}, ${pids[1]}."
check "logs hold nothing of the adopted program" [ -z "$(logs)" ]
check "both still run" demo_count 2
check "stop replies with an empty body" [ -z "$(stop)" ]
check "stop has ended the adopted program and its helper" wait_for 10 demo_count 0
check "the stop is logged with both processes and their exit codes" \
  has_event "$seen" "Program stopped by a stop request: process ${pids[0]} exit code 1, process ${pids[1]} exit code 1."
check "a stop with nothing running ends nothing more" [ -z "$(stop)" ]

# --- 2: two restarts in a row, then start -------------------------------
seen=$(event_count)
check "start of a program with a helper" [ -z "$(start 'spawn:sleep:600000;sleep:600000')" ]
check "the program and its helper run" wait_for 20 demo_count 2
restart
restart
check "both restarts adopted the program" [ "$(events_since "$seen" | grep -c '^Program of an earlier instance of the service adopted: ')" -eq 2 ]
check "start after the restarts" [ -z "$(start 'sleep:600000')" ]
check "exactly one program runs: the earlier one and its helper have ended" wait_for 10 demo_count 1
check "the replacement is logged" has_event_like "$seen" 'Program stopped for a new start: process [0-9]+ exit code 1, process [0-9]+ exit code 1\.'
check "stop" [ -z "$(stop)" ]
check "nothing runs" wait_for 10 demo_count 0

# --- 3: a helper that broke away is not adopted --------------------------
seen=$(event_count)
check "start of a program whose helper breaks away" [ -z "$(start 'pid;breakaway:sleep:600000;sleep:600000')" ]
check "the program and the helper run" wait_for 20 demo_count 2
wait_for 10 eval '[ -n "$(logged_pids)" ]'
program_pid=$(logged_pids | head -n1)
restart
check "only the program is adopted" \
  has_event "$seen" "Program of an earlier instance of the service adopted: process ids $program_pid."
check "stop" [ -z "$(stop)" ]
check "the helper that broke away outlives the stop" wait_for 10 demo_count 1
end_demo_children

# --- 4: records that do not match adopt nothing --------------------------
# A program whose record is changed while the service is stopped.
record_then_stop_service() {
  check "start" [ -z "$(start "$1")" ]
  check "the program runs" wait_for 20 demo_count 1
  sc stop "$name"
  wait_for 30 service_gone && wait_for 10 port_closed
}
start_service_expecting_no_adoption() {  # <what>
  local before=$(event_count)
  sc start "$name"
  wait_for 30 port_open
  check "$1: nothing adopted, with a warning" has_event_like "$before" "No program adopted: the recorded process [0-9]+ .*\."
  check "$1: stop replies with an empty body" [ -z "$(stop)" ]
  check "$1: and leaves the program alone" demo_count 1
  check "$1: the record is gone" [ -z "$(record_value ProcessId)" ]
  end_demo_children
}

record_then_stop_service 'sleep:600000'
created=$(record_value CreationTime)
check "the record holds the creation time" [ -n "$created" ]
set_record_value CreationTime REG_QWORD $((created + 1))
start_service_expecting_no_adoption "another creation time"

# Another process under the recorded id: one started here, outside the
# service, with the creation time of the program it replaces in the record.
record_then_stop_service 'sleep:600000'
nohup wine "$dir/demo_child.exe" 'pid;sleep:600000' </dev/null >/dev/null 2>"$work/other.txt" &
wait_for 20 demo_count 2
wait_for 10 grep -q pid= "$work/other.txt"
other_pid=$(sed -n 's/^pid=\([0-9]*\)$/\1/p' "$work/other.txt")
set_record_value ProcessId REG_DWORD "$other_pid"
before=$(event_count)
sc start "$name"
wait_for 30 port_open
check "another process under the recorded id: nothing adopted" \
  has_event "$before" "No program adopted: the recorded process $other_pid was not created at the recorded time."
check "stop leaves both processes alone" [ -z "$(stop)" ]
check "both still run" demo_count 2
end_demo_children

# A handle value in the program that is no job: its standard error pipe's.
check "start" [ -z "$(start 'errhandle;sleep:600000')" ]
wait_for 10 eval 'logs | grep -q errhandle='
errhandle=$(logs | sed -n 's/^errhandle=\([0-9]*\)\r\{0,1\}$/\1/p')
sc stop "$name"
wait_for 30 service_gone && wait_for 10 port_closed
set_record_value JobHandle REG_QWORD "$errhandle"
start_service_expecting_no_adoption "a handle that is no job"

# --- 5: cycling with restarts mixed in ----------------------------------
# Each step: what it does, and how many programs run afterwards.
cycle=(start:1 restart:1 stop:0 start:1 start:1 restart:1 restart:1 start:1 restart:1 stop:0 restart:0 start:1
       helper:2 restart:2 helper:2 restart:2 stop:0)
for step in "${cycle[@]}"; do
  case ${step%%:*} in
    start) reply=$(start 'sleep:600000') ;;
    helper) reply=$(start 'spawn:sleep:600000;sleep:600000') ;;
    stop) reply=$(stop) ;;
    restart) restart; reply= ;;
  esac
  check "$step: empty reply and ${step##*:} program processes" eval '[ -z "$reply" ] && wait_for 10 demo_count '"${step##*:}"
done

# --- 6: the program's lifetime in the log ---------------------------------
seen=$(event_count)
check "a program that ends by itself" [ -z "$(start 'pid;sleep:300;exit:7')" ]
wait_for 10 eval '[ -n "$(logged_pids)" ]'
ended_pid=$(logged_pids | head -n1)
check "its end is logged with its exit code" \
  wait_for 10 has_event "$seen" "Program ended by itself: process $ended_pid exit code 7."
check "stop after its end" [ -z "$(stop)" ]
check "the argument's text is never logged" eval '! events | grep -q sleep:'

refused=$(http -X POST -H 'content-type: application/json' \
  --data '{"path":"C:\\kestova\\KestovaNetHelperService.exe","arg":""}' http://127.0.0.1:$port/start)
check "a start of another file is refused ($refused)" [ -n "$refused" ]
check "the refusal is logged with the reply's text" has_event "$seen" "Start refused: ${refused//\\/\\\\}"

# A burst of refusals, all at once: ten a second are written, and the first
# event of a later second is preceded by one that counts the rest.
refuse() {
  http -X POST -H 'content-type: application/json' --data '{"path":"C:\\kestova\\none.exe","arg":""}' \
    http://127.0.0.1:$port/start >/dev/null
}
sleep 1.1
seen=$(event_count)
burst=()
for i in $(seq 30); do refuse & burst+=($!); done
wait "${burst[@]}"
sleep 1.1
refuse
written=$(events_since "$seen" | grep -c '^Start refused: ')
left_out=$(events_since "$seen" | sed -n 's/^\([0-9]*\) refused starts left out of the log: more than 10 in one second\.$/\1/p' |
  paste -sd+ | bc)
check "a burst leaves events out (written $written)" [ "${left_out:-0}" -gt 0 ]
check "the refusals written and those counted as left out make 31 ($written + ${left_out:-0})" \
  [ $((written + ${left_out:-0})) -eq 31 ]

# A start amid a burst of refusals: the refusals' budget is spent, and the
# launch is logged all the same.
sleep 1.1
seen=$(event_count)
burst=()
for i in $(seq 30); do refuse & burst+=($!); done
wait "${burst[@]}"
logged_before=$(logged_pids | wc -l)
check "a start amid the burst" [ -z "$(start 'pid;sleep:600000')" ]
wait_for 10 eval '[ "$(logged_pids | wc -l)" -gt "$logged_before" ]'
check "its launch is logged though the burst spent the refusals' budget" \
  has_event "$seen" "Program started: C:\\\\kestova\\\\demo_child.exe, process id $(logged_pids | tail -n1), argument of 16 bytes."
check "stop" [ -z "$(stop)" ]

# --- 7: the program's standard error across a restart ---------------------
seen=$(event_count)
last_tick() { logs | sed -n 's/^tick \([0-9]*\)\r\{0,1\}$/\1/p' | tail -n1; }
logged_before=$(logged_pids | wc -l)
check "start of a program that ends at its first failed write" [ -z "$(start 'pid;ticks:200')" ]
wait_for 10 eval '[ "$(logged_pids | wc -l)" -gt "$logged_before" ]'
ticker_pid=$(logged_pids | tail -n1)
check "its lines reach the logs" wait_for 10 eval '[ "$(last_tick)" -ge 3 ]'
before_restart=$(last_tick)
sc stop "$name"
wait_for 30 service_gone && wait_for 10 port_closed || log "the service did not stop"
sleep 1  # lines written while no instance runs wait in the pipe
check "it runs on while the service is stopped" demo_count 1
sc start "$name"
wait_for 30 port_open || log "the service did not listen again"
check "it runs on after the restart" demo_count 1
check "the new instance's logs go on with its lines" wait_for 10 eval '[ -n "$(last_tick)" ]'
check "  numbered on from before the restart" [ "$(logs | sed -n 's/^tick \([0-9]*\)\r\{0,1\}$/\1/p' | head -n1)" -gt "$before_restart" ]
first_after=$(last_tick)
check "  and more follow" wait_for 10 eval '[ "$(last_tick)" -gt "$first_after" ]'
check "it never ended at a failed write" eval '! events_since "$seen" | grep -q "^Program ended by itself: process $ticker_pid "'
check "stop" [ -z "$(stop)" ]
check "the stop ended it, exit code 1" \
  wait_for 10 has_event "$seen" "Program stopped by a stop request: process $ticker_pid exit code 1."

sc stop "$name"
sc delete "$name"
end_demo_children
echo "adoption e2e: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
