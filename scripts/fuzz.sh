#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, ASan + UBSan) and runs
# each for a bounded time on a copy of its seed corpus kept in the build tree,
# so that the repository is never written and later runs start from what the
# earlier ones found. Exits non-zero when any target crashes, leaks, times out
# on one input or runs out of memory; the failing input is left under
# <build>/fuzz-run/artifacts/.
#
#   scripts/fuzz.sh [target...]      default: every target
#   FUZZ_SECONDS=30                  time per target
#   FUZZ_BUILD_DIR=build/fuzz        build tree
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
all=(start_params media_type http1 http2)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz.sh: unknown target '$t' (known: ${all[*]})" >&2; exit 2; }
done

echo "=== fuzz: configure and build ($build)"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

run=$build/fuzz-run
mkdir -p "$run/artifacts"
failed=()
for t in "${targets[@]}"; do
  corpus=$run/corpus/$t
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  log=$run/$t.log
  echo "=== fuzz_$t: ${seconds}s"
  # -timeout: one input that runs this long is a hang. Leak checking is on
  # (the default), which also catches a connection task left waiting forever.
  status=0
  "$build/fuzz/fuzz_$t" "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$run/artifacts/$t-" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|Done )' "$log" | tail -2 || true
  if [ "$status" -ne 0 ]; then
    echo "!!! fuzz_$t failed (exit $status); log: $log" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|Test unit written' "$log" | head -20 >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all targets ran ${seconds}s without a finding"
