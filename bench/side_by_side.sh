#!/usr/bin/env bash
# bench/side_by_side.sh <revision>...: the host bench server of each given
# revision beside the others, nghttpd and nginx, in one run on one machine.
# Each revision's tree is exported (git archive) into a folder of its own
# and its host bench server built there; then every server listens at once,
# and rounds of the same loads go through all of them in turn:
#   h2c:       h2load -t1 -c8 -m32 GET /ping (ours, nghttpd with one thread
#              per logical processor)
#   HTTP/1.1:  wrk -t1 -c16 and -c32 keep-alive GET /ping (ours, nginx with
#              one worker per logical processor)
# In a round every load runs RUNS times per server, the servers taking turns
# run by run, and the round's figure is the median; the machine's load
# average stands beside each round, as other work on a shared machine moves
# every figure. Beside req/s, the server's CPU time per request (user and
# system, all threads, from /proc). Nothing here is a test: no figure is
# asserted.
#
# Settings (environment): ROUNDS=2 RUNS=3 DURATION=3 (seconds per run)
#   H1_CONNS="16 32"  TREES=<folder> (default /tmp/kestova-side-by-side;
#   trees and builds are kept there between runs, each under its commit)
#   JOBS=4 (build jobs)  BUILD_ONLY=1 (build the revisions, measure nothing)
#   RESULTS_OUT: also write the tables there (markdown)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/common.sh"
ROUNDS=${ROUNDS:-2} RUNS=${RUNS:-3} DURATION=${DURATION:-3} H1_CONNS=${H1_CONNS:-16 32}
TREES=${TREES:-/tmp/kestova-side-by-side} JOBS=${JOBS:-4}
[ $# -gt 0 ] || { echo "usage: bench/side_by_side.sh <revision>..." >&2; exit 2; }

work=$(mktemp -d /tmp/kestova-sbs.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

install_tools() {
  local need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v nghttpd >/dev/null || need+=(nghttp2-server)
  command -v h2load >/dev/null || need+=(nghttp2-client)
  command -v wrk >/dev/null || need+=(wrk)
  [ ${#need[@]} -eq 0 ] && return
  log "installing ${need[*]}"
  local sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; exit 1; }
}

# --- one tree and build per revision -------------------------------------------
build_revision() {  # build_revision <revision> -> the server's path on stdout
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
  if [ ! -f "$tree/build/bench-host/build.ninja" ]; then
    (cd "$tree" && cmake --preset host -B build/bench-host -DBUILD_TESTING=OFF) >"$work/cfg-$commit.log" 2>&1 \
      || { tail -20 "$work/cfg-$commit.log" >&2; return 1; }
  fi
  log "$rev ($commit): building the host bench server"
  cmake --build "$tree/build/bench-host" -j"$JOBS" --target kestova_bench_server >"$work/build-$commit.log" 2>&1 \
    || { tail -20 "$work/build-$commit.log" >&2; return 1; }
  echo "$tree/build/bench-host/bench/kestova_bench_server"
}

# --- servers ------------------------------------------------------------------
names=() ports=() protos=()  # protos: h1 h2, h2, or h1
add_server() { names+=("$1"); ports+=("$2"); protos+=("$3"); }
server_pid_of() { cat "$work/pid-$1" 2>/dev/null; }
start_ours() {  # start_ours <label> <binary> <port>
  "$2" "$3" >"$work/server-$1.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/pid-$1"
  wait_port "$3" || { log "$1 did not listen on $3"; return 1; }
  add_server "$1" "$3" "h1 h2"
}
start_nghttpd() {  # answers the very bytes of our ping
  mkdir -p "$work/docroot"
  printf %s "$ping_text" >"$work/docroot/ping"
  nghttpd --no-tls -n "$(nproc)" -d "$work/docroot" "$1" >"$work/nghttpd.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/pid-nghttpd"
  wait_port "$1" || return 1
  add_server nghttpd "$1" h2
}
start_nginx() {
  start_nginx_ping "$1" || return 1
  add_server nginx "$1" h1
}
cpu_pids() {  # the processes whose CPU a server's figures count
  if [ "$1" = nginx ]; then pgrep -P "$(cat "$work/nginx.pid")"; else server_pid_of "$1"; fi
}
cpu_ticks() {
  local pid sum=0
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$sum"
}

# --- loads ------------------------------------------------------------------------
h2_run() {  # h2_run <port> -> "req/s requests"
  local out rps n
  out=$(h2load -t1 -c8 -m32 -D"$DURATION" "http://127.0.0.1:$1/ping" 2>&1)
  echo "$out" >>"$work/h2load.log"
  rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  n=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")
  grep -q "failed, [1-9]\|errored [1-9]" <<<"$(grep '^requests:' <<<"$out")" && log "h2load on $1: $(grep '^requests:' <<<"$out")"
  echo "${rps:-nan} ${n:-0}"
}
wrk_run() {  # wrk_run <port> <connections> -> "req/s requests"
  local out rps n
  out=$(wrk -t1 -c"$2" -d"${DURATION}s" "http://127.0.0.1:$1/ping" 2>&1)
  echo "$out" >>"$work/wrk.log"
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  grep -q "Non-2xx" <<<"$out" && log "wrk on $1: $(grep 'Non-2xx' <<<"$out")"
  echo "${rps:-nan} ${n:-0}"
}
measure() {  # measure <round> <mode> <server index> <load command...>
  local round=$1 mode=$2 i=$3; shift 3
  local name=${names[$i]} procs before after rps n
  procs=$(cpu_pids "$name")
  before=$(cpu_ticks $procs)
  read -r rps n <<<"$("$@")"
  after=$(cpu_ticks $procs)
  echo "$rps" >>"$work/r$round-$mode-rps-$name"
  awk -v t="$((after - before))" -v n="$n" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.2f\n", t / hz * 1e6 / n; else print "nan" }' >>"$work/r$round-$mode-cpu-$name"
}
modes() { echo h2; for c in $H1_CONNS; do echo "ka$c"; done; }
mode_label() {
  case $1 in
    h2) echo "h2c, h2load -t1 -c8 -m32" ;;
    ka*) echo "HTTP/1.1 keep-alive, wrk -t1 -c${1#ka}" ;;
  esac
}
round() {  # round <n>
  local r=$1 run i mode
  echo "round $r: load average before $(loadavg)" >>"$work/rounds"
  for run in $(seq "$RUNS"); do
    for mode in $(modes); do
      for i in "${!names[@]}"; do
        case $mode in
          h2) [[ ${protos[$i]} == *h2* ]] || continue
              measure "$r" h2 "$i" h2_run "${ports[$i]}" ;;
          ka*) [[ ${protos[$i]} == *h1* ]] || continue
               measure "$r" "$mode" "$i" wrk_run "${ports[$i]}" "${mode#ka}" ;;
        esac
      done
    done
    log "round $r, run $run done (load average $(loadavg))"
  done
  echo "round $r: load average after $(loadavg)" >>"$work/rounds"
}

# --- tables -----------------------------------------------------------------------
print_tables() {
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); nproc: $(nproc); CPU: $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo);" \
       "$(nginx -v 2>&1 | sed 's/.*: //'), nghttpd $(nghttpd --version 2>&1 | sed 's/.*\///')"
  echo "settings: ROUNDS=$ROUNDS RUNS=$RUNS DURATION=${DURATION}s H1_CONNS=\"$H1_CONNS\"; servers:" \
       "$(for i in "${!names[@]}"; do printf '%s ' "${names[$i]}"; done)"
  sed 's/^/    /' "$work/rounds"
  echo
  local mode i r header sep line
  header="| load | server |" sep="|---|---|"
  for r in $(seq "$ROUNDS"); do header+=" round $r: req/s (median of $RUNS) | µs CPU per request |"; sep+="---:|---:|"; done
  echo "$header"
  echo "$sep"
  for mode in $(modes); do
    for i in "${!names[@]}"; do
      [ -s "$work/r1-$mode-rps-${names[$i]}" ] || continue
      line="| $(mode_label "$mode") | ${names[$i]} |"
      for r in $(seq "$ROUNDS"); do
        line+=" $(median <"$work/r$r-$mode-rps-${names[$i]}" | awk '{printf "%.0f", $1}') |"
        line+=" $(median <"$work/r$r-$mode-cpu-${names[$i]}") |"
      done
      echo "$line"
    done
  done
  echo
  echo "Ratios between the revisions, round by round (the later revision over the earlier): req/s (higher is"
  echo "better) and µs CPU per request (lower is better; it moves less with the machine's load than req/s,"
  echo "which one client thread bounds):"
  echo
  header="| load | revisions |" sep="|---|---|"
  for r in $(seq "$ROUNDS"); do header+=" round $r: req/s | CPU per request |"; sep+="---:|---:|"; done
  echo "$header"
  echo "$sep"
  local a b
  for mode in $(modes); do
    for b in $(seq 1 $((revisions - 1))); do
      for a in $(seq 0 $((b - 1))); do
        line="| $(mode_label "$mode") | ${names[$b]} / ${names[$a]} |"
        for r in $(seq "$ROUNDS"); do
          local kind
          for kind in rps cpu; do
            line+=" $(awk -v x="$(median <"$work/r$r-$mode-$kind-${names[$b]}")" -v y="$(median <"$work/r$r-$mode-$kind-${names[$a]}")" \
                     'BEGIN { if (y + 0 > 0 && x != "nan") printf "%.2f", x / y; else print "n/a" }') |"
          done
        done
        echo "$line"
      done
    done
  done
  echo
  echo "Each run, req/s (round: the servers' runs in the order they ran):"
  echo
  for r in $(seq "$ROUNDS"); do
    for mode in $(modes); do
      for i in "${!names[@]}"; do
        [ -s "$work/r$r-$mode-rps-${names[$i]}" ] || continue
        echo "- round $r, $(mode_label "$mode"), ${names[$i]}: $(awk '{printf "%s%.0f", (NR > 1 ? ", " : ""), $1}' "$work/r$r-$mode-rps-${names[$i]}")"
      done
    done
  done
}

# --- main ------------------------------------------------------------------------
install_tools
servers=() labels=()
for rev in "$@"; do
  bin=$(build_revision "$rev") || { log "$rev did not build"; exit 1; }
  servers+=("$bin")
  short=$(git -C "$root" rev-parse --short "$rev^{commit}")
  # A revision given by its hash is named by it alone.
  if [[ $short == "$rev"* || $rev == "$short"* ]]; then labels+=("ours $short"); else labels+=("ours $rev ($short)"); fi
done
revisions=${#servers[@]}
[ "${BUILD_ONLY:-0}" = 1 ] && { printf '%s\n' "${servers[@]}"; exit 0; }
port=$((20000 + RANDOM % 20000))
for i in "${!servers[@]}"; do
  start_ours "${labels[$i]}" "${servers[$i]}" $((port + i)) || exit 1
done
ping_text=$(curl -s --max-time 10 "http://127.0.0.1:$port/ping")
[ ${#ping_text} -eq 64 ] || { log "the first server's ping answered '$ping_text'"; exit 1; }
start_nghttpd $((port + 50)) || { log "nghttpd did not start"; exit 1; }
start_nginx $((port + 51)) || { log "nginx did not start"; cat "$work/nginx/error.log" >&2; exit 1; }
for r in $(seq "$ROUNDS"); do round "$r"; done
print_tables | tee "${RESULTS_OUT:-/dev/null}"
