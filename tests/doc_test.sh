#!/usr/bin/env bash
# The manual pages and the README against the programs: usage: doc_test.sh SOURCE_DIR PROGRAM...
# For each program, the options its --help names and those its page (PACKAGING_DIR/NAME.1) names in its
# synopsis, options and commands must be the same, both ways, so an option added to a program and not to its
# page (or dropped from the program and not from the page) fails here. Then each page as man-db reads it: UTF-8
# with the coding line, no warning from groff, and the NAME line that lexgrog (what mandb files for apropos
# and whatis) gives back exactly as written, Cyrillic included. Each command of a --help's command list shows in
# the page's COMMANDS as one entry whose first line carries all its options, as --help's line does (a tag split
# over input lines renders with its options in the text below it). The page of each program names the pages of
# the others under SEE ALSO, and the panel's page names the window's parts a technician looks for (the table
# below). The README names every --long option of each program's --help.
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

# What a program's page must name besides its options: the window's parts a technician looks for.
declare -A must_name=(
    [tonalit-panel]="Поиск устройств|Журнал обмена|Писать в файл|tcp://"
)
names=()
for program in "$@"; do names+=("$(basename "$program")"); done

# The options named in the text on standard input: --long and -short words, not the hyphens inside words,
# ranges (1-247) or paths.
options_in() {
    { grep -oP '(?<![\w./-])--?[A-Za-z][A-Za-z0-9-]*' || true; } | sed 's/-*$//' | sort -u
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

    # The command list of --help: "  set [--new-address N] ..." up to the first blank line after "Команды:".
    commands=$(awk '/^(Команды|Commands):$/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/' <<<"$help")
    section_commands=$(awk '/^[A-Z]/ { section = $0 } section == "COMMANDS"' <<<"$shown")
    while read -r command rest; do
        [[ -n $command ]] || continue
        entry=$(grep -E "^ {7}$command( |\$)" <<<"$section_commands" | head -n 1 || true)
        [[ -n $entry ]] || { fail "the manual page of $name has no entry for its command $command"; continue; }
        wanted=$(options_in <<<"$rest" | xargs)
        lacking=$(comm -23 <(options_in <<<"$rest") <(options_in <<<"$entry") | xargs)
        [[ -z $lacking ]] ||
            fail "the manual page of $name shows its command $command as \"${entry#"${entry%%[! ]*}"}\", without $lacking (--help: $command $wanted)"
    done < <(sed -E 's/^  ([a-z]+)(( \[?-[^ ]*( [^ -][^ ]*)?\]?)*).*/\1\2/' <<<"$commands")

    see_also=$(awk '/^[A-Z]/ { section = $0 } section == "SEE ALSO"' <<<"$shown")
    for other in "${names[@]}"; do
        [[ $other == "$name" || $see_also == *"$other(1)"* ]] || fail "the manual page of $name does not name $other(1) under SEE ALSO"
    done
    if [[ -n ${must_name[$name]:-} ]]; then
        IFS='|' read -ra wanted_words <<<"${must_name[$name]}"
        for word in "${wanted_words[@]}"; do
            [[ $shown == *"$word"* ]] || fail "the manual page of $name does not name $word"
        done
    fi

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
((failed == 0)) && echo "doc_test: the manual pages of $# programs agree with their --help, show each command whole, name each other and read as UTF-8; the README names their options"
exit "$failed"
