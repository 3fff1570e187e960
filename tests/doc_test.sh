#!/usr/bin/env bash
# The manual pages and the README against the programs: usage: doc_test.sh SOURCE_DIR PROGRAM...
# For each program, the options its --help names and those its page (PACKAGING_DIR/NAME.1) names in its
# synopsis, options and commands must be the same, both ways, so an option added to a program and not to its
# page (or dropped from the program and not from the page) fails here. Then each page as man-db reads it: UTF-8
# with the coding line, no warning from groff, and the NAME line that lexgrog (what mandb files for apropos
# and whatis) gives back exactly as written, Cyrillic included. The README names every --long option of each
# program's --help.
set -euo pipefail
packaging=$1/packaging
readme=$1/README.md
shift
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "doc_test: $*" >&2
    failed=1
}

# The options named in the text on standard input: --long and -short words, not the hyphens inside words,
# ranges (1-247) or paths.
options_in() {
    grep -oP '(?<![\w./-])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/-*$//' | sort -u
}

for program in "$@"; do
    name=$(basename "$program")
    page=$packaging/$name.1
    [[ -f $page ]] || { fail "$name has no manual page $page"; continue; }

    help=$("$program" --help 2>&1) || fail "$name --help exits with $?"
    # The page as man shows it, without hyphenation or line breaks inside the options.
    shown=$(groff -k -man -Tutf8 -rHY=0 -rLL=300n -ww "$page" 2>"$work/warnings" | col -b)
    [[ -s $work/warnings ]] && fail "groff warns about $page: $(cat "$work/warnings")"
    documented=$(awk '/^[A-Z]/ { section = $0 } section ~ /^(SYNOPSIS|OPTIONS|COMMANDS)$/' <<<"$shown" | options_in)
    offered=$(options_in <<<"$help")
    missing=$(comm -23 <(echo "$offered") <(echo "$documented") | xargs)
    extra=$(comm -13 <(echo "$offered") <(echo "$documented") | xargs)
    [[ -z $missing ]] || fail "$name --help names options its manual page does not: $missing"
    [[ -z $extra ]] || fail "the manual page of $name names options its --help does not: $extra"
    [[ -n $offered ]] || fail "$name --help names no option at all"
    unnamed=$(grep -- '^--' <<<"$offered" | while read -r option; do
        grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)" "$readme" || echo "$option"
    done | xargs)
    [[ -z $unnamed ]] || fail "the README does not name these options of $name --help: $unnamed"

    # man-db takes a page's encoding from this line; without it a page that is not ASCII is a guess.
    [[ $(head -n 1 "$page") == "'\\\" -*- coding: UTF-8 -*-" ]] ||
        fail "$page does not start with the line '\\\" -*- coding: UTF-8 -*-"
    iconv -f UTF-8 -t UTF-8 "$page" >/dev/null 2>&1 || fail "$page is not UTF-8"
    # lexgrog reads the NAME line without groff: a character written as an escape (\[u0422]) reaches
    # apropos as that escape's text, so the line must come back exactly as written.
    written=$(awk 'found { print; exit } /^\.SH NAME/ { found = 1 }' "$page" | sed 's/\\-/-/g')
    filed=$(LC_ALL=C.UTF-8 lexgrog "$page" | sed -E 's/^[^:]*: "(.*)"$/\1/')
    [[ $filed == "$written" ]] || fail "lexgrog files the NAME line of $page as \"$filed\", not \"$written\""
done
((failed == 0)) && echo "doc_test: the manual pages of $# programs agree with their --help and read as UTF-8; the README names their options"
exit "$failed"
