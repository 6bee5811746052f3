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
[ "$failed" -eq 0 ] || exit 1
echo "docs: every path they name in the checkout is there; one python3 client, one socat command"
