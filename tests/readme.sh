#!/bin/sh
# README's five-line example, pasted in order, does what README shows: its
# first line builds the demo preset, and the rest, run against a demo build,
# prints the trace shown, exits 0, writes the log shown and leaves what is
# shown pending.  The rest runs here against this build's ackSweep-demo,
# whose sandbox lies in this build tree as build/demo's lies in build/demo.
# usage: readme.sh SOURCE BUILD WORKDIR
set -eu
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
[ -x "$build/ackSweep-demo" ] || { echo "no $build/ackSweep-demo"; exit 1; }
# The fenced blocks of the section, numbered: 1 the commands, 2 the trace,
# 3 the log, 4 what is left pending.
awk -v dir="$work" '
    /^## / { inside = ($0 == "## What it does, in five lines") }
    inside && /^```/ { if (open) { open = 0 } else { open = 1; n++ }; next }
    inside && open { print > (dir "/block" n) }
' "$src/README.md"
for n in 1 2 3 4; do
    [ -s "$work/block$n" ] || { echo "README: no block $n in 'What it does, in five lines'"; exit 1; }
done
first=$(head -n 1 "$work/block1")
[ "$first" = 'bash .ci/deps && cmake --workflow --preset demo >/dev/null' ] ||
    { echo "README's example does not begin by building the demo preset: $first"; exit 1; }
[ "$(sed -n 2p "$work/block1" | cut -c1-13)" = 'cd build/demo' ] ||
    { echo "README's example does not go on in build/demo"; exit 1; }
# The rest, from the checkout, with build/demo standing for this build.
{
    echo 'set -e'
    echo "cd '$src'"
    sed -e '1d' -e "2s|^cd build/demo|cd '$build'|" "$work/block1"
    echo 'echo "status $?" >&2'
} >"$work/run.sh"
(sh "$work/run.sh") >"$work/trace" 2>"$work/status"
[ "$(cat "$work/status")" = "status 0" ] || { echo "the example failed:"; cat "$work/status"; exit 1; }

stamps='s|[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]|STAMP|'
sed "s|…/build/demo|$build|g" "$work/block2" >"$work/trace.want"
sed -e "s|…/build/demo|$build|g" -e "$stamps" "$work/block3" >"$work/log.want"
(cd "$build" && cat -v sandbox/logs/vesk_ack.log) | sed "$stamps" >"$work/log"
(cd "$build" && ls sandbox/pend) >"$work/pend"
failed=0
for what in trace log; do
    cmp -s "$work/$what" "$work/$what.want" ||
        { echo "the $what differs from README's:"; diff "$work/$what.want" "$work/$what" || true; failed=1; }
done
cmp -s "$work/pend" "$work/block4" ||
    { echo "what is left pending differs from README's:"; diff "$work/block4" "$work/pend" || true; failed=1; }
[ "$failed" -eq 0 ] || exit 1
echo "README's example: trace, exit status, log and pending directory as shown"
rm -rf "$work" "$build/sandbox"
