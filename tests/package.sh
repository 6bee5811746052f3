#!/bin/sh
# Builds a release package of ackSweep whose paths lie in a sandbox, checks
# what the .deb holds, and runs the binary extracted from it on empty input.
# Exit 77 (skipped) without the Debian packaging tools.
# usage: package.sh SOURCE WORKDIR
set -eu
src=$1 work=$2
for tool in dpkg-deb dpkg-shlibdeps mandoc; do
    command -v $tool >/dev/null || { echo "$tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work/sandbox/logs" "$work/sandbox/pend"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DACKSWEEP_ACKLOG="$work/sandbox/logs/vesk_ack.log" -DACKSWEEP_PENDDIR="$work/sandbox/pend" \
    >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log"
(cd "$work/build" && cpack >"$work/cpack.log")
deb=$(ls "$work"/build/ackSweep_*_*.deb)
echo "built $(basename "$deb")"

dpkg-deb -c "$deb" >"$work/contents"
grep -q ' \./usr/bin/ackSweep$' "$work/contents" || { echo "no usr/bin/ackSweep in the package"; exit 1; }
grep -q ' \./usr/share/man/man1/ackSweep\.1\.gz$' "$work/contents" ||
    { echo "no man page in the package"; cat "$work/contents"; exit 1; }
dpkg-deb -f "$deb" Package Version Section Maintainer Depends

dpkg-deb -x "$deb" "$work/root"
status=0
"$work/root/usr/bin/ackSweep" </dev/null >"$work/trace" || status=$?
[ "$status" -eq 0 ] || { echo "extracted binary exited $status"; exit 1; }
[ -f "$work/sandbox/logs/vesk_ack.log" ] && [ ! -s "$work/sandbox/logs/vesk_ack.log" ] ||
    { echo "extracted binary did not create an empty log"; exit 1; }
gzip -dc "$work/root/usr/share/man/man1/ackSweep.1.gz" | mandoc -T lint -W warning
echo "package checked: binary and man page present, extracted binary runs"
rm -rf "$work"
