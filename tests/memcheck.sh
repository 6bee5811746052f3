#!/bin/sh
# valgrind memcheck over the sandbox build on a mixed stream: every record
# kind, long lines, NULs, names with slashes.  Exit 77 (skipped) without
# valgrind.
# usage: memcheck.sh BINARY SANDBOX
set -eu
bin=$1 root=$2
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 77; }

# The tree lies in a shared temporary directory: never empty what another
# user put at its name, and make it anew without following anything there.
if [ -e "$root" ] || [ -L "$root" ]; then
    [ -d "$root" ] && [ ! -L "$root" ] && [ -O "$root" ] ||
        { echo "$root exists and is not a directory of this user's"; exit 1; }
    rm -rf "$root"
fi
mkdir -m 0755 "$root"
mkdir -p "$root/logs" "$root/pend/SUB" "$root/pend/DIR" "$root/outside" "$root/io"
for f in A1 A2 SUB/A3; do echo x >"$root/pend/$f"; done
ln -s "$root/outside" "$root/pend/LNK"
stream=$root/io/stream
{
    printf 'plain line\n\027A1\n\027A1\n\027DIR\n\027SUB/A3\n\027LNK/x\n\027../x\n\027\n'
    printf 'with a NUL\000 dropped\n\027A2\000rest\n'
    head -c 5000 /dev/zero | tr '\000' 'L'
    printf '\n'
    i=0
    while [ $i -lt 200 ]; do printf 'log line %d\n\027M%d\n' $i $i; i=$((i + 1)); done
    printf 'last line without a line feed'
} >"$stream"

valgrind --quiet --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect,possible "$bin" <"$stream" >"$root/io/trace"
markers=$(grep -c filename= "$root/io/trace")
echo "memcheck clean over $(wc -c <"$stream") bytes, $markers markers"

# A marker name that runs to the very end of what was read: to the end of
# a whole chunk of 2047 bytes, and to the end of the input.  The read
# buffer past it was never written, so a look beyond is an error.
edge=$root/io/edge
{ printf '\027'; head -c 2046 /dev/zero | tr '\000' 'N'; } >"$edge"
valgrind --quiet --error-exitcode=99 "$bin" <"$edge" >/dev/null
printf 'line\n\027A1' >"$edge"
valgrind --quiet --error-exitcode=99 "$bin" <"$edge" >/dev/null
echo "memcheck clean over names that end where the read ends"
rm -rf "$root"
