#!/bin/sh
# README's example, pasted block after block as it stands, does what README
# shows: its first line builds the demo preset, and the rest, run from the
# checkout in one shell, prints what the block after each command block
# shows (the trace, the log, what is left pending) and exits 0.  The rest
# runs here against this build's ackSweep-demo, whose sandbox lies in this
# build tree as build/demo's lies in build/demo.
# usage: readme.sh SOURCE BUILD WORKDIR
set -eu
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
[ -x "$build/ackSweep-demo" ] || { echo "no $build/ackSweep-demo"; exit 1; }
# The fenced blocks of the section, numbered, each with its kind: cmd for
# a ```sh block, out for a bare ``` one.
awk -v dir="$work" '
    /^## / { inside = ($0 == "## What it does, in five lines") }
    inside && /^```/ {
        if (open) { open = 0 } else { open = 1; n++; print ($0 == "```sh" ? "cmd" : "out") > (dir "/kind" n) }
        next
    }
    inside && open { print > (dir "/block" n) }
' "$src/README.md"
[ -s "$work/block1" ] || { echo "README: no blocks in 'What it does, in five lines'"; exit 1; }
first=$(head -n 1 "$work/block1")
[ "$first" = 'bash .ci/deps && cmake --workflow --preset demo >/dev/null' ] ||
    { echo "README's example does not begin by building the demo preset: $first"; exit 1; }

# One script of all command blocks in turn, each block's standard output
# kept apart, run as they stand in a checkout of their own whose
# build/demo is this build.  A command block must be followed by the
# output it gives.
stamps='s|[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]|STAMP|'
mkdir -p "$work/checkout/build"
ln -s "$build" "$work/checkout/build/demo"
{
    echo 'set -e'
    echo "cd '$work/checkout'"
} >"$work/run.sh"
n=1 pairs=
while [ -f "$work/kind$n" ]; do
    if [ "$(cat "$work/kind$n")" = cmd ]; then
        next=$((n + 1))
        [ "$(cat "$work/kind$next" 2>/dev/null)" = out ] ||
            { echo "README: command block $n is not followed by its output"; exit 1; }
        {
            echo '{'
            if [ "$n" -eq 1 ]; then sed '1d' "$work/block1"; else cat "$work/block$n"; fi
            echo "} >'$work/got$n'"
        } >>"$work/run.sh"
        sed -e "s|…/build/demo|$build|g" -e "$stamps" "$work/block$next" >"$work/want$n"
        pairs="$pairs $n"
    fi
    n=$((n + 1))
done
echo 'echo "status $?" >&2' >>"$work/run.sh"
(sh "$work/run.sh") 2>"$work/status" || true
[ "$(cat "$work/status")" = "status 0" ] || { echo "the example failed:"; cat "$work/status"; exit 1; }

failed=0
for n in $pairs; do
    sed "$stamps" "$work/got$n" >"$work/got$n.stamped"
    cmp -s "$work/got$n.stamped" "$work/want$n" || {
        echo "README's command block $n gives other output than the block after it shows:"
        diff "$work/want$n" "$work/got$n.stamped" || true
        failed=1
    }
done
[ "$failed" -eq 0 ] || exit 1
echo "README's example, block after block: exit status, trace, log and pending directory as shown"
rm -rf "$work" "$build/sandbox"
