#!/usr/bin/env bash
# Builds the Debian package from the build folder given (default: build) into a temporary folder and checks
# what it carries: the three programs with their manual pages, the menu entry and the icon, the copyright and
# changelog, the control fields, the runtime packages it depends on, packaged programs that start, and
# lintian's verdict. cpack first brings the build up to date, which right after a build costs nothing; the
# whole test takes about 5 s, most of it lintian's.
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
doc=./usr/share/doc/tonalit-panel
for path in ./usr/bin/tonalit-panel ./usr/bin/tonalit-sim ./usr/bin/tonalit-cli ./usr/share/applications/tonalit-panel.desktop \
    ./usr/share/icons/hicolor/scalable/apps/tonalit-panel.svg ./usr/share/man/man1/tonalit-panel.1.gz \
    ./usr/share/man/man1/tonalit-sim.1.gz ./usr/share/man/man1/tonalit-cli.1.gz $doc/copyright $doc/changelog.Debian.gz \
    ./usr/lib/systemd/system/tonalit-exporter@.service $doc/examples/tonalit-exporter.default \
    ./usr/share/tonalit-panel/prometheus/tonalit.rules.yml; do
    grep -qxF "$path" <<<"$files" || fail "the package lacks $path"
done

depends=$(dpkg-deb -f "$deb" Depends)
for package in libmodbus5 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 qt6-qpa-plugins \
    qt6-translations-l10n fonts-dejavu-extra; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done

maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] || fail "Maintainer is not \"Name <address>\": $maintainer"
dpkg-deb -f "$deb" Description >"$work/description"
summary=$(head -n 1 "$work/description")
(( ${#summary} > 0 && ${#summary} < 80 )) || fail "the one-line Description is not 1 to 79 characters: $summary"
(( $(wc -l <"$work/description") > 1 )) || fail "the Description has no long description below its first line"
[[ -z $(dpkg-deb -f "$deb" Homepage) ]] || fail "a Homepage is set, but the panel has none"

root="$work/root"
dpkg-deb -x "$deb" "$root"
entry="$root/usr/share/applications/tonalit-panel.desktop"
for line in "Type=Application" "Name=Тоналит-9" "Exec=tonalit-panel" "Icon=tonalit-panel"; do
    grep -qxF "$line" "$entry" || fail "the menu entry lacks \"$line\""
done
grep -q '^Comment=.' "$entry" || fail "the menu entry has no Comment"
grep -q '^Categories=.*;$' "$entry" || fail "the menu entry has no Categories"

copyright="$root/${doc#./}/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
    fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no Expat (MIT) licence"
version=$(dpkg-deb -f "$deb" Version)
zcat "$root/${doc#./}/changelog.Debian.gz" | sed -n 1p | grep -F "tonalit-panel ($version)" >/dev/null ||
    fail "the changelog's first entry is not version $version"
for page in tonalit-panel tonalit-sim; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep "^\.SH OPTIONS" >/dev/null || fail "the manual page of $page has no OPTIONS"
done

# lintian: no error, and only the warnings named here, each for its reason.
allowed_warnings=(
    # The package is not uploaded to Debian, so its first changelog entry has no request-for-packaging bug
    # to close.
    initial-upload-closes-no-bugs
)
command -v lintian >/dev/null || fail "lintian is missing; scripts/install-deps installs it"
status=0
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -q '^E: ' "$work/lintian.log" && { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
(( status == 0 )) || { cat "$work/lintian.log" >&2; fail "lintian failed to run (exit $status)"; }
while read -r tag; do
    printf '%s\n' "${allowed_warnings[@]}" | grep -qxF "$tag" || {
        cat "$work/lintian.log" >&2
        fail "lintian warns $tag, which this test does not name"
    }
done < <(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$work/lintian.log")

# grep reads each program's whole output: one that stopped at the first line (-q) would make a longer text's
# writer end on SIGPIPE, which pipefail takes for the program's failure.
"$root/usr/bin/tonalit-panel" --help | grep '^Использование: tonalit-panel' >/dev/null || fail "the packaged tonalit-panel does not start"
"$root/usr/bin/tonalit-sim" --help | grep '^Usage: tonalit-sim' >/dev/null || fail "the packaged tonalit-sim does not start"
"$root/usr/bin/tonalit-cli" --help | grep '^Использование: tonalit-cli' >/dev/null || fail "the packaged tonalit-cli does not start"
echo "package_test: $(basename "$deb") carries $(wc -l <<<"$files") entries; Depends: $depends"
