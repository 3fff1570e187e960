#!/usr/bin/env bash
# Builds the Debian package from the build folder given (default: build) into a temporary folder and checks
# what it carries: the three programs, the command line's manual page, the menu entry and the icon, the
# runtime packages it depends on, and packaged programs that start. cpack first brings the build up to date,
# which right after a build costs nothing; the whole test takes about 2 s.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "package_test: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/tonalit-panel_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no tonalit-panel_*.deb"
deb=${debs[0]}

files=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/tonalit-panel ./usr/bin/tonalit-sim ./usr/bin/tonalit-cli ./usr/share/man/man1/tonalit-cli.1 \
    ./usr/share/applications/tonalit-panel.desktop \
    ./usr/share/icons/hicolor/scalable/apps/tonalit-panel.svg; do
    grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done

depends=$(dpkg-deb -f "$deb" Depends)
for package in libmodbus5 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 qt6-qpa-plugins \
    qt6-translations-l10n; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
entry="$root/usr/share/applications/tonalit-panel.desktop"
for line in "Type=Application" "Name=Тоналит-9" "Exec=tonalit-panel" "Icon=tonalit-panel"; do
    grep -qxF "$line" "$entry" || fail "the menu entry lacks \"$line\""
done
grep -q '^Comment=.' "$entry" || fail "the menu entry has no Comment"
grep -q '^Categories=.*;$' "$entry" || fail "the menu entry has no Categories"

"$root/usr/bin/tonalit-panel" --help | grep -q '^Usage: tonalit-panel' || fail "the packaged tonalit-panel does not start"
"$root/usr/bin/tonalit-sim" --help | grep -q '^Usage: tonalit-sim' || fail "the packaged tonalit-sim does not start"
"$root/usr/bin/tonalit-cli" --help | grep -q '^Usage: tonalit-cli' || fail "the packaged tonalit-cli does not start"
echo "package_test: $(basename "$deb") carries $(wc -l <<<"$files") entries; Depends: $depends"
