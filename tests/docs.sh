#!/bin/sh
# What the documents name in the checkout is there: every path in
# backquotes in README.md and docs/*.md that begins with a directory of the
# checkout names a file or directory (a * in it matches at least one).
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
[ "$failed" -eq 0 ] || exit 1
echo "docs: every path they name in the checkout is there"
