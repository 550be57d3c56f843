#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the project's sources in
# the host build's compile_commands.json, and fails on any finding.
#
#   scripts/tidy.sh [regex]          only the sources whose path matches
#   TIDY_BUILD_DIR=build/host        the build tree (configured here)
#   TIDY_JOBS=$(nproc)               clang-tidy processes at once
# The host build covers the portable layers and their tests; Windows-only
# sources are not in it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TIDY_BUILD_DIR:-build/host}
case $build in /*) ;; *) build=$root/$build ;; esac

cmake --preset host -B "$build" >/dev/null  # writes compile_commands.json
# Sources of this tree only: not the dependencies' (llhttp, GoogleTest) nor
# generated files in the build tree.
files="^$root/(?!build/|\.deps/)${1:-}"
log=$build/clang-tidy.log
# The build compiles with GCC; asio finds C++20 coroutines by itself only
# with GCC, so clang-tidy (clang) is told they are there.
run-clang-tidy-14 -p "$build" -quiet -j "${TIDY_JOBS:-$(nproc)}" \
  -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
  "$files" >"$log" 2>&1 || true
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sed "s|^$root/||" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy.sh: $(echo "$findings" | wc -l) findings (full output: $log)" >&2
  exit 1
fi
echo "tidy.sh: no findings"
