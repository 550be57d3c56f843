#!/usr/bin/env bash
# Configures, builds and runs the host tests under AddressSanitizer with
# UndefinedBehaviorSanitizer (the host-asan workflow preset, gcc) and under
# ThreadSanitizer (host-tsan, clang). Any sanitizer report fails its test and
# the script. The sanitizer options are in the presets' test environment.
#
#   scripts/sanitize.sh [preset...]      default: host-asan host-tsan
#
# TSan builds and runs only the tests whose code runs on several threads
# (http_test: the listener and sessions on a thread pool; hub_text_test: the
# log ring): single-threaded code gains nothing from it, and the whole run
# stays short. To run some tests again after a run:
#   ctest --preset host-asan -R <regex>
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(host-asan host-tsan)

status=0
for preset in "${presets[@]}"; do
  echo "=== $preset"
  run=()
  # The TSan runtime of clang 14 maps its shadow memory at fixed addresses
  # and dies ("unexpected memory mapping") under the wider address-space
  # randomisation of newer kernels, so its tests run without randomisation.
  if [ "$preset" = host-tsan ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  "${run[@]}" cmake --workflow --preset "$preset" || status=1
done
exit $status
