#!/bin/sh
# What the documents name in the checkout is there: every path in
# backquotes in README.md and docs/*.md that begins with a directory of the
# checkout names a file or directory (a * in it matches at least one), and
# the reference and the manual page give the same socket client and the
# same command for running without systemd.
# usage: docs.sh SOURCE
set -eu
src=$1
cd "$src"
failed=0
for doc in README.md docs/*.md; do
    for path in $(grep -ohE '`[^` ]+`' "$doc" | tr -d '`' |
        grep -E '^(\.ci|src|tests|fuzz|bench|examples|packaging|man|docs)/' | sort -u); do
        # shellcheck disable=SC2086 # the * in a path is meant to expand
        set -- $path
        [ -e "$1" ] || { echo "$doc names $path, which is not in the checkout"; failed=1; }
    done
done

# The python3 client is the same in the reference, which the service test
# runs, and in the manual page.
client=$(mktemp)
sed -n "/python3 -c '\$/,/^'\$/p" docs/reference.md >"$client"
sed -n "/python3 -c '\$/,/^\\\\&'\$/p" man/ackSweep.1.in | sed -e 's/\\e/\\/g' -e 's/^\\&//' |
    cmp -s - "$client" ||
    { echo "the python3 client differs between docs/reference.md and man/ackSweep.1.in"; failed=1; }
[ -s "$client" ] || { echo "no python3 client in docs/reference.md"; failed=1; }
rm -f "$client"
# So is the command that runs the service without systemd.
launcher=$(sed -n '/^umask 022$/,/,nofork$/p' docs/reference.md | sed 's|/usr/bin/ackSweep|@CMAKE_INSTALL_FULL_BINDIR@/ackSweep|')
[ -n "$launcher" ] && [ "$launcher" = "$(sed -n '/^umask 022$/,/,nofork$/p' man/ackSweep.1.in | sed 's/\\e/\\/g')" ] ||
    { echo "the socat command differs between docs/reference.md and man/ackSweep.1.in"; failed=1; }

# Every test that the reference's guarantee table names is in the suite:
# a GoogleTest case as ctest lists it, Suite.Name (TEST, TEST_F) or
# Prefix/Suite.Name (TEST_P and its INSTANTIATE_TEST_SUITE_P), optionally
# with /Case, a case of its table named in the same source file; or a
# script test by its add_test name.  Every row names one at least, and
# README's short list has the same numbers as the table.
known=$(mktemp)
for file in tests/*.cpp; do
    flat=$(tr '\n' ' ' <"$file")
    printf '%s\n' "$flat" | grep -oE '\bTEST(_F)?\( *[A-Za-z0-9_]+ *, *[A-Za-z0-9_]+' |
        sed -E 's/^TEST(_F)?\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+)$/\2.\3/' >>"$known"
    printf '%s\n' "$flat" | grep -oE '\bTEST_P\( *[A-Za-z0-9_]+ *, *[A-Za-z0-9_]+' |
        sed -E 's/^TEST_P\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+)$/\1 \2/' |
        while read -r suite name; do
            printf '%s\n' "$flat" |
                grep -oE "\\bINSTANTIATE_TEST_SUITE_P\\( *[A-Za-z0-9_]+ *, *$suite *," |
                sed -E "s|^INSTANTIATE_TEST_SUITE_P\\( *([A-Za-z0-9_]+) *, *$suite *,\$|\\1/$suite.$name $file|"
        done >>"$known"
done
sed -n 's/^ *add_test(NAME \([A-Za-z0-9_-]*\) .*/\1/p' tests/CMakeLists.txt >>"$known"
rows=$(sed -n '/^## Guarantees$/,/^## /p' docs/reference.md | grep -E '^\| *[0-9]+ *\|' || true)
[ -n "$rows" ] || { echo "docs/reference.md: no guarantee table under '## Guarantees'"; failed=1; }
missing=$(printf '%s\n' "$rows" | while IFS= read -r row; do
    [ -n "$row" ] || continue
    number=$(printf '%s\n' "$row" | sed -E 's/^\| *([0-9]+) *\|.*/\1/')
    tests=$(printf '%s\n' "$row" | sed -E 's/.*\|([^|]*)\| *$/\1/' | { grep -oE '`[^`]+`' || true; } | tr -d '`')
    [ -n "$tests" ] || echo "guarantee $number names no test"
    for test in $tests; do
        case $test in
        */*/*) base=${test%/*} case=${test##*/} ;;
        *) base=$test case= ;;
        esac
        # A plain case is a line of its own; a table's is followed by its file.
        grep -qxF -- "$base" "$known" && [ -z "$case" ] && continue
        file=$(awk -v base="$base" 'NF == 2 && $1 == base { print $2; exit }' "$known")
        [ -n "$file" ] && { [ -z "$case" ] || grep -qw -- "$case" "$file"; } && continue
        echo "guarantee $number names $test, which is not in the suite"
    done
done)
[ -z "$missing" ] || { printf '%s\n' "$missing"; failed=1; }
rm -f "$known"
table=$(printf '%s\n' "$rows" | sed -E 's/^\| *([0-9]+) *\|.*/\1/' | tr '\n' ' ')
list=$(sed -n '/^## Guarantees$/,/^## /p' README.md | sed -n 's/^\([0-9][0-9]*\)\. .*/\1/p' | tr '\n' ' ')
[ "$table" = "$list" ] ||
    { echo "README's guarantees ($list) are not the reference's ($table)"; failed=1; }
# Every link to a section (#anchor, in the same file or another) names a
# heading there, as GitHub makes its anchor: lower case, blanks to -, and
# no punctuation but - and _.
anchors() { sed -n 's/^#\{1,6\} //p' "$1" | tr 'A-Z ' 'a-z-' | tr -cd 'a-z0-9_\n-'; }
for doc in README.md docs/*.md; do
    for link in $(grep -oE '\]\([^) ]*#[^) ]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/' | sort -u); do
        target=${link%%#*} anchor=${link#*#}
        if [ -z "$target" ]; then file=$doc; else file=$(dirname "$doc")/$target; fi
        [ -f "$file" ] && anchors "$file" | grep -qxF -- "$anchor" ||
            { echo "$doc links to $link, which is no heading"; failed=1; }
    done
done
[ "$failed" -eq 0 ] || exit 1
echo "docs: every path they name in the checkout is there; one python3 client, one socat command;" \
    "every guarantee names tests that are in the suite; every section linked to is there"
