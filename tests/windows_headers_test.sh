#!/usr/bin/env bash
# The plain layers read no header of one platform outside the files named for it: each of the others
# compiles, syntax only, against the Windows headers of MinGW-w64. Usage: windows_headers_test.sh COMPILER SOURCE_DIR
set -uo pipefail
compiler=$1
top=$2
cd "$top" || exit 1
includes=(-Iprotocol -Icontrol -Ilinewatch -Isearch -Islots -Isettings)
failed=0
checked=0
for file in control/*.cpp linewatch/*.cpp search/*.cpp slots/*.cpp settings/*.cpp protocol/frame_table.cpp protocol/rtu_crc.cpp; do
    # A file of one platform says so in its name; the POSIX ones are Linux's alone.
    [[ $file == *_posix.cpp ]] && continue
    checked=$((checked + 1))
    if ! out=$("$compiler" -std=c++17 -fsyntax-only -Wall -Wextra "${includes[@]}" "$file" 2>&1); then
        echo "$file does not build for Windows:"
        echo "$out" | grep -m 3 -E 'error' || echo "$out" | head -n 3
        failed=$((failed + 1))
    fi
done
echo "windows_headers_test: $checked files, $failed that do not build for Windows"
((failed == 0))
