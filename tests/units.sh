#!/bin/sh
# Installs this build into a staging root and checks its systemd units
# there with systemd-analyze verify: syntax, the program in ExecStart= and
# the manual page in Documentation=.  Any message fails, a warning too.
# Exit 77 (skipped) without systemd-analyze.
# usage: units.sh BUILD WORKDIR
set -eu
build=$1 work=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
rm -rf "$work"
mkdir -p "$work/root/lib/systemd"
DESTDIR="$work/root" cmake --install "$build" >"$work/install.log"
# The units pull in systemd's own targets, which the staging root lacks;
# an installed ackSweep must not stand in for this build's units.
for dir in /lib/systemd/system /usr/lib/systemd/system; do
    if [ -f "$dir/sysinit.target" ]; then
        cp -R "$dir" "$work/root/lib/systemd/system"
        rm -f "$work/root/lib/systemd/system/acksweep"*
        break
    fi
done
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
status=0
MANPATH="$work/root$prefix/share/man" systemd-analyze verify --root="$work/root" \
    acksweep.socket acksweep@1.service >"$work/verify.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
    cat "$work/verify.log"
    echo "systemd-analyze verify: exit $status, messages above"
    exit 1
fi
echo "units verified: acksweep.socket, acksweep@.service"
rm -rf "$work"
