#!/bin/sh
# Runs a sandbox build of ackSweep on the sample stream: makes the sandbox
# tree, runs the program, and shows its trace, its log and what is left.
# usage: demo.sh BINARY SANDBOX SAMPLE
set -eu
bin=$1 root=$2 sample=$3

rm -rf "$root"
mkdir -p "$root/logs" "$root/pend/SUB" "$root/pend/QUEUE"
for f in KXYZ1234 ORDER-0042 SUB/ITEM7 LEFTOVER; do
    echo "pending item $f" >"$root/pend/$f"
done

echo "== input (ETB shown as ^W)"
cat -v "$sample"
echo "== standard output"
status=0
"$bin" <"$sample" || status=$?
echo "== exit status: $status"
echo "== log $root/logs/vesk_ack.log"
cat -v "$root/logs/vesk_ack.log"
echo "== left in $root/pend"
(cd "$root/pend" && find . -mindepth 1 | sort)
