#!/usr/bin/env bash
# The plain layers read no header of one platform outside the files named for it: each of the others
# compiles, syntax only, against the Windows headers of MinGW-w64. Usage: windows_headers_test.sh COMPILER SOURCE_DIR
set -uo pipefail
compiler=$1
top=$2
cd "$top" || exit 1
includes=(-Iprotocol -Icontrol -Ilinewatch -Isearch -Islots -Isettings -Isim)
# The simulated device but its pseudo-terminal (and the idle gateway, a Linux test fixture), tonalit-sim too.
sim_files=(sim/sim_device.cpp sim/line_faults.cpp sim/sim_unit.cpp sim/socket_io.cpp sim/loopback_server.cpp
    sim/tcp_server.cpp sim/rtu_tcp_server.cpp sim/embedded_device.cpp sim/tonalit_sim_main.cpp)
failed=0
checked=0
for file in control/*.cpp linewatch/*.cpp search/*.cpp slots/*.cpp settings/*.cpp protocol/frame_table.cpp protocol/rtu_crc.cpp "${sim_files[@]}"; do
    # A file of one platform says so in its name; the POSIX ones are Linux's alone.
    [[ $file == *_posix.cpp ]] && continue
    checked=$((checked + 1))
    if ! out=$("$compiler" -std=c++17 -fsyntax-only -Wall -Wextra -DTONALIT_VERSION='"0"' "${includes[@]}" "$file" 2>&1); then
        echo "$file does not build for Windows:"
        echo "$out" | grep -m 3 -E 'error' || echo "$out" | head -n 3
        failed=$((failed + 1))
    fi
done
echo "windows_headers_test: $checked files, $failed that do not build for Windows"
((failed == 0))
