#!/bin/sh
# Runs a sandbox build of ackSweep on the sample stream: makes the sandbox
# tree, runs the program, and shows its trace, its log, why each marker got
# its record, and what is left.  The list of reasons follows the sample
# stream line by line.
# usage: demo.sh BINARY SANDBOX SAMPLE
set -eu
bin=$1 root=$2 sample=$3

rm -rf "$root"
mkdir -p "$root/logs" "$root/pend/SUB" "$root/pend/QUEUE" "$root/OUTSIDE"
for f in KXYZ1234 ORDER-0042 SUB/ITEM7 LATE-batch LEFTOVER; do
    echo "pending item $f" >"$root/pend/$f"
done
echo "not pending: beside the pending directory" >"$root/OUTSIDE/KEEP"

echo "== input (ETB shown as ^W)"
cat -v "$sample"
echo "== standard output"
status=0
"$bin" <"$sample" || status=$?
echo "== exit status: $status"
echo "== log $root/logs/vesk_ack.log"
cat -v "$root/logs/vesk_ack.log"
cat <<'WHY'
== why each marker got its record
KXYZ1234         a regular file in the pending directory: located, removed
ORDER-0042       the same; the name ends at the blank, the rest of the line
                 is not part of it
MISSING01        no such entry: not found
SUB/ITEM7        a regular file in a real subdirectory: located, removed
LATE-batch       a name ends at the first lower-case e, t or b: the name is
                 LATE-, which is not found, and LATE-batch stays
../OUTSIDE/KEEP  a name with a .. part is refused: not valid, and
                 OUTSIDE/KEEP, which exists beside the pending directory,
                 is left alone
QUEUE            a directory, not a file: not valid, left alone
WHY
echo "== left in $root/pend (LEFTOVER was never named)"
(cd "$root/pend" && find . -mindepth 1 | sort)
echo "== left in $root/OUTSIDE"
(cd "$root/OUTSIDE" && find . -mindepth 1 | sort)
