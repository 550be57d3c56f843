#!/usr/bin/env bash
# Configures, builds and runs the host tests under AddressSanitizer with
# UndefinedBehaviorSanitizer (host-asan, gcc) and under ThreadSanitizer
# (host-tsan, clang). Any sanitizer report fails its test and the script.
#
#   scripts/sanitize.sh [preset...]      default: host-asan host-tsan
#   SANITIZE_BUILD_ROOT=build            build trees are <root>/<preset>
#   SANITIZE_TESTS=regex                 only these CTest tests (both presets)
#   SANITIZE_TSAN_TESTS="a b"            the tests built and run under TSan:
#                                        the ones whose code runs on several
#                                        threads (default: http_test, the
#                                        listener and sessions on a thread
#                                        pool; hub_text_test, the log ring);
#                                        "all" for every test
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_root=${SANITIZE_BUILD_ROOT:-build}
case $build_root in /*) ;; *) build_root=$root/$build_root ;; esac
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host-asan host-tsan)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

ctest_args=(--output-on-failure)
[ -z "${SANITIZE_TESTS:-}" ] || ctest_args+=(-R "$SANITIZE_TESTS")

tsan_tests=${SANITIZE_TSAN_TESTS:-http_test hub_text_test}

status=0
for preset in "${presets[@]}"; do
  dir=$build_root/$preset
  echo "=== $preset: configure and build ($dir)"
  cmake --preset "$preset" -B "$dir" >/dev/null
  args=("${ctest_args[@]}")
  if [ "$preset" = host-tsan ] && [ "$tsan_tests" != all ]; then
    # Single-threaded code gains nothing from TSan: build and run only the
    # tests that exercise threads, which keeps the whole run short.
    read -r -a names <<<"$tsan_tests"
    cmake --build "$dir" --target "${names[@]}"
    [ -n "${SANITIZE_TESTS:-}" ] || args+=(-R "^($(IFS='|'; echo "${names[*]}"))\$")
  else
    cmake --build "$dir"
  fi
  echo "=== $preset: tests"
  run=()
  # The TSan runtime of clang 14 maps its shadow memory at fixed addresses
  # and dies ("unexpected memory mapping") under the wider address-space
  # randomisation of newer kernels, so its tests run without randomisation.
  if [ "$preset" = host-tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  "${run[@]}" ctest --test-dir "$dir" "${args[@]}" || status=1
done
exit $status
