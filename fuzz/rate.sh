#!/usr/bin/env bash
# Inputs per second of the HTTP fuzz targets on a grown corpus: a benchmark,
# not a test (it prints figures and judges none).
#
# Each target's corpus is first grown from its seeds (GROW_SECONDS, once:
# kept under <build>/fuzz-rate/grown/ and reused by later runs, so that
# builds are compared on the same inputs). Then every build named runs for
# RATE_SECONDS on its own copy of that corpus with the same seed, the builds
# taking turns, and the script prints for each run the inputs executed, the
# rate, the coverage (cov) and features (ft) once the corpus was loaded and
# at the end, and the machine's load average before and after.
#
#   fuzz/rate.sh [target...]           default: http1 http2
#   FUZZ_BUILD_DIR=build/fuzz          the build measured (built here first)
#   BASE_BUILD=path                    another fuzz build tree to measure beside it
#   GROW_SECONDS=300 RATE_SECONDS=60
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${FUZZ_BUILD_DIR:-build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
grow=${GROW_SECONDS:-300}
seconds=${RATE_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http1 http2)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}" >/dev/null

builds=("$build")
[ -n "${BASE_BUILD:-}" ] && builds=("$BASE_BUILD" "$build")
work=$build/fuzz-rate
options=(-timeout=10 -rss_limit_mb=2048 -max_len=65536 -seed=7 -print_final_stats=1)

figures() {  # the INITED and DONE lines of a log: cov, ft, corpus
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$1" | sed -E 's/^#([0-9]+)[[:space:]]+([A-Z]+) +cov: ([0-9]+) ft: ([0-9]+) corp: ([^ ]+).*/\2 cov \3 ft \4 corp \5/' |
    tr '\n' ' '
}

for t in "${targets[@]}"; do
  grown=$work/grown/$t
  if [ ! -d "$grown" ]; then
    mkdir -p "$grown"
    cp fuzz/corpus/"$t"/* "$grown"/
    echo "=== fuzz_$t: growing the corpus for ${grow}s"
    "$build/fuzz/fuzz_$t" "$grown" -max_total_time="$grow" "${options[@]}" >"$work/grow-$t.log" 2>&1
  fi
  echo "=== fuzz_$t: $(find "$grown" -type f | wc -l) inputs, $(du -sh "$grown" | cut -f1) grown"
  for i in "${!builds[@]}"; do
    b=${builds[$i]}
    run=$work/run/$t
    rm -rf "$run" && mkdir -p "$run" && cp "$grown"/* "$run"/
    log=$work/rate-$t-$i.log
    before=$(cut -d' ' -f1-3 /proc/loadavg)
    /usr/bin/time -f '%U %S' -o "$log.cpu" "$b/fuzz/fuzz_$t" "$run" -max_total_time="$seconds" "${options[@]}" \
      >"$log" 2>&1
    after=$(cut -d' ' -f1-3 /proc/loadavg)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    # On a shared machine the wall-clock rate follows the load; the inputs
    # per CPU second (user and system, all threads) far less.
    per_cpu=$(awk -v n="$runs" '{ printf "%.0f", n / ($1 + $2) }' "$log.cpu")
    echo "$b: $runs inputs, $rate/s, $per_cpu per CPU s; $(figures "$log"); load $before -> $after"
  done
done
