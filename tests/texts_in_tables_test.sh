#!/usr/bin/env bash
# The operator's words stand only in the text tables (*_texts.h) and the .ui forms: a source file of the
# program's layers has no Cyrillic outside its comments. Usage: texts_in_tables_test.sh SOURCE_DIR
set -uo pipefail
top=$1
cd "$top" || exit 1
folders=(protocol control linewatch search slots settings cli ui)
mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_texts.h' | sort)
# Comments go (a block comment leaves its newlines, so the line numbers hold); string and character literals,
# raw ones included, stay whole, so that a "//" inside one is no comment. What is left must have no Cyrillic.
found=$(perl -CSD -0777 -ne '
    my $text = $_;
    $text =~ s{(R"([^(\s]{0,16})\(.*?\)\2")|("(?:\\.|[^"\\\n])*")|((?<![0-9A-Za-z_])\x27(?:\\.|[^\x27\\\n])+\x27)|//[^\n]*|/\*(.*?)\*/}
              {defined $1 ? $1 : defined $3 ? $3 : defined $4 ? $4 : defined $5 ? ($5 =~ tr/\n//cdr) : ""}gse;
    my $line = 0;
    for (split /\n/, $text, -1) {
        ++$line;
        print "$ARGV:$line: $_\n" if /[\x{0400}-\x{04FF}]/;
    }
' "${files[@]}")
if [[ -n $found ]]; then
    echo "Operator words outside the text tables (move them into the layer's *_texts.h):"
    echo "$found"
    echo "texts_in_tables_test: ${#files[@]} files, $(grep -c '' <<<"$found") lines with words outside the tables"
    exit 1
fi
echo "texts_in_tables_test: ${#files[@]} files, no words outside the tables"
