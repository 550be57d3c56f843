#!/usr/bin/env bash
# bench/service_side_by_side.sh <revision>...: the service executable of each
# given revision under Wine's service control manager, one after the other
# in one run on one machine: `ping` over HTTP/1.1 keep-alive (wrk) and what
# the service does idle, the two figures of bench/run.sh that come from the
# service itself. Each revision's tree is exported (git archive) into a
# folder of its own and its service and demo child built there (Windows
# preset, no tests); each revision gets a Wine prefix of its own, made once.
#   keep-alive: rounds of `wrk -t1 -cN -d<DURATION>s` on GET /ping, RUNS
#     runs per revision and connection count, the revisions taking turns
#     round by round (the port is fixed, so one service listens at a time);
#     beside req/s, the CPU time per request of the service's Wine process
#     and the prefix's wine server (user and system, all threads, /proc)
#   idle: a fresh service, one ping, 10 s, then its threads (`Threads` of its
#     Wine process; Wine's service dispatcher adds one) and the context
#     switches of all its threads over IDLE_SECONDS with nothing to do
# The machine's load average stands beside each round. Nothing here is a
# test: no figure is asserted.
#
# Settings (environment): ROUNDS=2 RUNS=3 DURATION=3 (seconds per run)
#   H1_CONNS="16 32"  IDLE_SECONDS=330
#   TREES=<folder> (default /tmp/kestova-service-side-by-side; trees and
#   builds are kept there between runs, each under its commit)
#   JOBS=4 (build jobs)  BUILD_ONLY=1 (build the revisions, measure nothing)
#   PORT_LOCK: a file to hold a lock on (flock) while a service holds the
#   fixed port
#   RESULTS_OUT: also write the tables there (markdown)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/wine.sh"
source "$root/bench/common.sh"
ROUNDS=${ROUNDS:-2} RUNS=${RUNS:-3} DURATION=${DURATION:-3} H1_CONNS=${H1_CONNS:-16 32}
IDLE_SECONDS=${IDLE_SECONDS:-330}
TREES=${TREES:-/tmp/kestova-service-side-by-side} JOBS=${JOBS:-4}
name=KestovaNetHelperService port=47890
[ $# -gt 0 ] || { echo "usage: bench/service_side_by_side.sh <revision>..." >&2; exit 2; }

work=$(mktemp -d /tmp/kestova-ssbs.XXXXXX)
prefixes=()
cleanup() {
  local p
  for p in "${prefixes[@]}"; do wine_prefix_use "$p"; wine_session_end; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# --- one tree and build per revision -------------------------------------------
build_revision() {  # build_revision <revision> -> the build folder on stdout
  local rev=$1 commit tree
  commit=$(git -C "$root" rev-parse --short=9 "$rev^{commit}") || return 1
  tree="$TREES/$commit"
  if [ ! -f "$tree/CMakeLists.txt" ]; then
    log "$rev ($commit): exporting the tree to $tree"
    mkdir -p "$tree"
    git -C "$root" archive "$commit" | tar -x -C "$tree" || return 1
  fi
  # The prebuilt dependencies of this checkout serve every revision.
  [ -e "$tree/.deps" ] || ln -s "$(readlink -f "$root/.deps")" "$tree/.deps"
  if [ ! -f "$tree/build/bench-windows/build.ninja" ]; then
    (cd "$tree" && cmake --preset windows -B build/bench-windows -DBUILD_TESTING=OFF) >"$work/cfg-$commit.log" 2>&1 \
      || { tail -20 "$work/cfg-$commit.log" >&2; return 1; }
  fi
  log "$rev ($commit): building the service and the demo child"
  cmake --build "$tree/build/bench-windows" -j"$JOBS" --target "$name" kestova_demo_child >"$work/build-$commit.log" 2>&1 \
    || { tail -20 "$work/build-$commit.log" >&2; return 1; }
  echo "$tree/build/bench-windows"
}
find_bin() { find "$1" -name "$2" -type f -perm -u+x 2>/dev/null | head -1; }

# --- one prefix per revision ------------------------------------------------------
make_service_prefix() {  # make_service_prefix <index> <build folder>
  local i=$1 build=$2 dir
  wine_prefix_use "$work/prefix-$i"
  prefixes+=("$WINEPREFIX")
  log "${labels[$i]}: making its Wine prefix"
  wine_prefix_make "$work/wineboot-$i.log"
  dir="$WINEPREFIX/drive_c/kestova"
  mkdir -p "$dir"
  cp "$(find_bin "$build" "$name.exe")" "$dir/$name.exe" || return 1
  cp "$(find_bin "$build" kestova_demo_child.exe)" "$dir/keepalive.exe" || return 1
  wine_session_start
  # Services die soon after the last Wine client of the session has gone:
  # one idle Wine process stays alive meanwhile. Outputs go to files, never
  # pipes, which the service manager and the service would inherit.
  wine_session_hold "$work/hold-$i.err" "$dir/keepalive.exe" sleep:2147483647 || return 1
  wine sc create "$name" binPath= "C:\\kestova\\$name.exe" type= own start= demand </dev/null >>"$work/sc-$i.log" 2>&1
}
use_prefix() { wine_prefix_use "$work/prefix-$1"; }
service_pid=
service_up() {  # service_up <index>
  use_prefix "$1"
  local deadline=$((SECONDS + 60))
  while port_open $port; do [ $SECONDS -ge $deadline ] && { log "127.0.0.1:$port stays taken"; return 1; }; sleep 0.2; done
  wine sc start "$name" </dev/null >>"$work/sc-$1.log" 2>&1 9>&-
  wait_port $port 60 || { log "${labels[$1]}: the service did not listen (see sc-$1.log)"; return 1; }
  service_pid=$(prefix_pids "$name.exe" | head -1)
  [ -n "$service_pid" ]
}
service_down() {  # service_down <index>
  use_prefix "$1"
  # sc stop reports a broken pipe when the service ends inside its handler;
  # the process and the port tell.
  wine sc stop "$name" </dev/null >>"$work/sc-$1.log" 2>&1 9>&-
  local deadline=$((SECONDS + 20)) pid
  while [ -n "$(prefix_pids "$name.exe")" ] || port_open $port; do
    if [ $SECONDS -ge $deadline ]; then
      log "${labels[$1]}: the service did not end on stop: ended by its process id"
      for pid in $(prefix_pids "$name.exe"); do kill -9 "$pid" 2>/dev/null; done
      sleep 1
      break
    fi
    sleep 0.2
  done
  service_pid=
}
lock_port() {
  [ -n "${PORT_LOCK:-}" ] || return 0
  exec 9>"$PORT_LOCK"
  log "waiting for $PORT_LOCK"
  flock 9
}
unlock_port() { [ -z "${PORT_LOCK:-}" ] || exec 9>&-; }

# --- figures ----------------------------------------------------------------------
cpu_ticks() {
  local pid sum=0
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$sum"
}
wrk_run() {  # wrk_run <connections> -> "req/s requests"
  local out
  out=$(wrk -t1 -c"$1" -d"${DURATION}s" "http://127.0.0.1:$port/ping" 2>&1)
  echo "$out" >>"$work/wrk.log"
  grep -q "Non-2xx" <<<"$out" && log "wrk: $(grep 'Non-2xx' <<<"$out")"
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '/requests in/ {print $1}' <<<"$out")"
}
keep_alive_round() {  # keep_alive_round <round>
  local r=$1 i conns rps n before after procs=()
  echo "round $r: load average before $(loadavg)" >>"$work/rounds"
  for i in "${!labels[@]}"; do
    service_up "$i" || return 1
    mapfile -t procs < <(echo "$service_pid"; prefix_pids wineserver)
    curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/ping"
    for _ in $(seq "$RUNS"); do
      for conns in $H1_CONNS; do
        before=$(cpu_ticks "${procs[@]}")
        read -r rps n <<<"$(wrk_run "$conns")"
        after=$(cpu_ticks "${procs[@]}")
        echo "${rps:-nan}" >>"$work/r$r-ka$conns-rps-$i"
        awk -v t="$((after - before))" -v n="${n:-0}" -v hz="$(getconf CLK_TCK)" \
          'BEGIN { if (n > 0) printf "%.2f\n", t / hz * 1e6 / n; else print "nan" }' >>"$work/r$r-ka$conns-cpu-$i"
      done
    done
    service_down "$i"
    log "round $r: ${labels[$i]} done (load average $(loadavg))"
  done
  echo "round $r: load average after $(loadavg)" >>"$work/rounds"
}
switches_of() {  # voluntary + involuntary context switches of all threads of a process
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}'
}
idle_figures() {  # idle_figures <index>: "threads switches seconds"
  local i=$1 from switches threads
  service_up "$i" || return 1
  curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/ping"
  sleep 10
  log "${labels[$i]}: the service idles for ${IDLE_SECONDS}s from now (load average $(loadavg))"
  from=$SECONDS
  switches=$(switches_of "$service_pid")
  sleep "$IDLE_SECONDS"
  switches=$(( $(switches_of "$service_pid") - switches ))
  threads=$(status_threads "$service_pid")
  echo "$threads $switches $((SECONDS - from))" >"$work/idle-$i"
  service_down "$i"
}
status_threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# --- tables -----------------------------------------------------------------------
print_tables() {
  local i r conns line header sep
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); nproc: $(nproc); CPU: $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo);" \
       "$(wine --version 2>/dev/null)"
  echo "settings: ROUNDS=$ROUNDS RUNS=$RUNS DURATION=${DURATION}s H1_CONNS=\"$H1_CONNS\" IDLE_SECONDS=$IDLE_SECONDS"
  sed 's/^/    /' "$work/rounds"
  echo
  header="| load | the service of |" sep="|---|---|"
  for r in $(seq "$ROUNDS"); do header+=" round $r: req/s (median of $RUNS) | µs CPU per request |"; sep+="---:|---:|"; done
  echo "$header"
  echo "$sep"
  for conns in $H1_CONNS; do
    for i in "${!labels[@]}"; do
      line="| ping, HTTP/1.1 keep-alive, wrk -t1 -c$conns | ${labels[$i]} |"
      for r in $(seq "$ROUNDS"); do
        line+=" $(median <"$work/r$r-ka$conns-rps-$i" | awk '{printf "%.0f", $1}') | $(median <"$work/r$r-ka$conns-cpu-$i") |"
      done
      echo "$line"
    done
  done
  echo
  echo "| idle (no child) | the service of | threads of its process | its own (without Wine's dispatcher thread; goal N + 3 = $(($(nproc) + 3)) or fewer) | context switches (goal 0) | over |"
  echo "|---|---|---:|---:|---:|---:|"
  for i in "${!labels[@]}"; do
    [ -s "$work/idle-$i" ] || continue
    read -r threads switches seconds <"$work/idle-$i"
    echo "| after one ping and 10 s | ${labels[$i]} | $threads | $((threads - 1)) | $switches | $seconds s |"
  done
}

# --- main ------------------------------------------------------------------------
command -v wrk >/dev/null || { log "wrk is missing (apt-get install wrk)"; exit 1; }
builds=() labels=()
for rev in "$@"; do
  b=$(build_revision "$rev") || { log "$rev did not build"; exit 1; }
  builds+=("$b")
  short=$(git -C "$root" rev-parse --short "$rev^{commit}")
  if [[ $short == "$rev"* || $rev == "$short"* ]]; then labels+=("$short"); else labels+=("$rev ($short)"); fi
done
[ "${BUILD_ONLY:-0}" = 1 ] && { printf '%s\n' "${builds[@]}"; exit 0; }
for i in "${!builds[@]}"; do make_service_prefix "$i" "${builds[$i]}" || { log "${labels[$i]}: no prefix"; exit 1; }; done
lock_port
: >"$work/rounds"
for r in $(seq "$ROUNDS"); do keep_alive_round "$r" || exit 1; done
for i in "${!builds[@]}"; do idle_figures "$i" || exit 1; done
unlock_port
print_tables | tee "${RESULTS_OUT:-/dev/null}"
