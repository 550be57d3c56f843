#!/usr/bin/env bash
# Sets up what the build needs, then builds and tests everything:
#  - fuzzing: each libFuzzer target for a bounded time (FUZZ_SECONDS, 30 s);
#  - the host tests under ASan+UBSan and under TSan (scripts/sanitize.sh);
#  - the host workflow preset (native, the platform-independent layers);
#  - the windows workflow preset (the service, cross-built with MinGW-w64,
#    its tests under Wine, its service control manager included);
#  - clang-tidy over the host build (scripts/tidy.sh): any finding fails
#    the run.
# Set KESTOVA_QUICK=1 to skip fuzzing and the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
status=0
if [ -z "${KESTOVA_QUICK:-}" ]; then
  bash scripts/fuzz.sh || status=1
  bash scripts/sanitize.sh || status=1
fi
for preset in host windows; do
  echo "=== $preset: configure, build, test"
  cmake --workflow --preset "$preset" || status=1
done
echo "=== clang-tidy"
bash scripts/tidy.sh || status=1
exit $status
