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

# The service starts a program only from folders that only trusted accounts
# can change, and the tests start programs from the build tree. A tree below
# a folder that everyone may write (a clone in /tmp) is therefore tested from
# a private copy of itself.
writable_above() {
  local dir=$1
  while [ "$dir" != / ]; do
    [ -n "$(find "$dir" -maxdepth 0 -perm -0002)" ] && return 0
    dir=$(dirname "$dir")
  done
  return 1
}
if [ -z "${KESTOVA_PRIVATE_COPY:-}" ] && writable_above "$PWD"; then
  copy="${HOME:-/root}/.cache/kestova-test-tree"
  echo "=== $PWD lies below a folder everyone may write: testing a copy in $copy"
  rm -rf "$copy" && mkdir -p "$copy" && chmod 0755 "$copy"
  # The sources only: a build folder names its own source folder in its
  # cache, so the copy configures build folders of its own.
  tar -C . --exclude=./build -cf - . | tar -C "$copy" -xf -
  cd "$copy"
  KESTOVA_PRIVATE_COPY=1 exec bash scripts/test.sh
fi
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
