#!/usr/bin/env bash
# Installs the toolchain and libraries the build and tests need on a Debian
# machine, and builds the one library Debian ships no MinGW binary of
# (nghttp2) from Debian's own source package into .deps/, hardened as the
# project's own code is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive

packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64
  libasio-dev node-llhttp libnghttp2-dev libgtest-dev libbenchmark-dev
  curl nghttp2-client wrk dpkg-dev python3 wixl msitools chromium osslsigncode openssl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm installs the API reference's linter into the build tree; machines that
# come with Node.js have it already.
command -v npm >/dev/null 2>&1 || missing+=(npm)
sources=/etc/apt/sources.list.d/kestova-deb-src.sources
if [ ! -f "$sources" ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$sources"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ] || [ -n "${CI:-}" ]; then
  apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q "${missing[@]}"
fi

# nghttp2 is compiled with the mitigations of every other Windows code here:
# cmake/Hardening.cmake itself is run inside its project (stack cookies,
# _FORTIFY_SOURCE), so the two can never differ. The stamp beside the library
# holds the digest of that file and of this build's recipe (toolchain and
# options): a .deps built
# without them, or with other flags, is built again, and the project's
# configure step refuses a library whose stamp does not match
# (cmake/Dependencies.cmake).
prefix="$root/.deps/mingw"
stamp="$prefix/hardening.stamp"
nghttp2_options=(
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF
)
wanted_stamp="hardening $(sha256sum <"$root/cmake/Hardening.cmake" | cut -d' ' -f1)
recipe $({ cat "$root/cmake/mingw-w64.cmake"; echo "${nghttp2_options[*]}"; } | sha256sum | cut -d' ' -f1)"
if [ ! -f "$prefix/lib/libnghttp2.a" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted_stamp" ]; then
  work="$root/.deps/src"
  rm -rf "$work" "$prefix" && mkdir -p "$work"
  (cd "$work" && apt-get source -q nghttp2 >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*' | head -n1)
  # With both clock_gettime (winpthreads) and GetTickCount64 detected, this
  # nghttp2 release calls a fallback it never defines; the monotonic
  # GetTickCount64 is the one Windows should use anyway.
  cmake -S "$src" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_PROJECT_INCLUDE="$root/cmake/Hardening.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "${nghttp2_options[@]}" >/dev/null
  cmake --build "$work/build" >/dev/null
  cmake --install "$work/build" >/dev/null
  echo "$wanted_stamp" >"$stamp"
  rm -rf "$work"
fi
echo "dependencies ready"
