#!/usr/bin/env bash
# Sets up what the build needs, then builds and tests both presets:
# host (native, the platform-independent layers) and windows (the service,
# cross-built with MinGW-w64, its tests under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=$(nproc)
for preset in host windows; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
status=0
for preset in host windows; do
  echo "=== $preset: tests"
  ctest --preset "$preset" || status=1
done
exit $status
