#!/usr/bin/env bash
# Builds serial_port_windows_test.exe in build-windows/ (configured by scripts/build-windows) and runs it under
# Wine:
#   tests/wine/serial_port_windows_test.sh [--out DIR] [GTEST OPTIONS...]
# Needs the Linux tonalit-sim (scripts/build --short --target tonalit-sim build). COM5 and COM12 are
# tonalit-sims at address 50, COM6 one that vanishes at its second request, COM7 a folder, COM8 a regular file,
# COM4 /dev/null; COM9 is not mapped. --out keeps the program's output there (run-wine-tests --out).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=()
if [[ ${1:-} == --out ]]; then
    out=(--out "$2")
    shift 2
fi
build=$top/build-windows
if [[ ! -f $build/build.ninja ]]; then
    echo "serial_port_windows_test: build-windows/ is not configured; run scripts/build-windows" >&2
    exit 1
fi
nice -n 10 cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target serial_port_windows_test |
    { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder"
echo "not a port" >"$work/file"
"$top/tests/wine/run-wine-tests" "${out[@]}" --timeout 300 --com 5=sim:--address,50 --com 12=sim:--address,50 \
    --com 6=sim:--address,50,--fault,vanish-after:1 \
    --com 7="$work/folder" --com 8="$work/file" --com 4=/dev/null "$build/tests/wine/serial_port_windows_test.exe" "$@"
