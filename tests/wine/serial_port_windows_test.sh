#!/usr/bin/env bash
# Builds serial_port_windows_test.exe for Windows and runs it under Wine:
#   tests/wine/serial_port_windows_test.sh [GTEST OPTIONS...]
# Needs scripts/build-windows --toolchain-only (MinGW-w64, Wine, GoogleTest for Windows) and the Linux
# tonalit-sim (scripts/build --short --target tonalit-sim build). COM5 and COM12 are tonalit-sims at address 50,
# COM6 one that vanishes at its second request, COM7 a folder, COM8 a regular file, COM4 /dev/null; COM9 is
# not mapped.
# The build goes to build-wine/ of the clone.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cache=${TONALIT_WINDOWS_CACHE:-/var/cache/tonalit-windows}
[[ -f $cache/prefixes ]] || cache=${XDG_CACHE_HOME:-$HOME/.cache}/tonalit-windows
gtest=$(sed -n 's/^gtest=//p' "$cache/prefixes" 2>/dev/null || true)
if [[ -z $gtest ]]; then
    echo "serial_port_windows_test: no GoogleTest for Windows; run scripts/build-windows --toolchain-only" >&2
    exit 1
fi
build=$top/build-wine
cmake -S "$top/tests/wine" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DTONALIT_WINDOWS_PREFIXES="$gtest" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
echo "not a port" >"$work/file"
"$top/tests/wine/run-wine-tests" --timeout 300 --com 5=sim:--address,50 --com 12=sim:--address,50 \
    --com 6=sim:--address,50,--fault,vanish-after:1 \
    --com 7="$work/folder" --com 8="$work/file" --com 4=/dev/null "$build/serial_port_windows_test.exe" "$@"
