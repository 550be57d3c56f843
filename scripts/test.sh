#!/usr/bin/env bash
# Sets up what the build needs, then builds and tests everything:
#  - fuzzing: each libFuzzer target for a bounded time (FUZZ_SECONDS, 30 s);
#  - the host tests under ASan+UBSan and under TSan;
#  - the host preset (native, the platform-independent layers);
#  - the windows preset (the service, cross-built with MinGW-w64, its tests
#    under Wine, its service control manager included).
# Set KESTOVA_QUICK=1 to skip fuzzing and the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=$(nproc)
status=0
if [ -z "${KESTOVA_QUICK:-}" ]; then
  bash scripts/fuzz.sh || status=1
  bash scripts/sanitize.sh || status=1
fi
for preset in host windows; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
for preset in host windows; do
  echo "=== $preset: tests"
  ctest --preset "$preset" || status=1
done
exit $status
