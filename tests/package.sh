#!/bin/sh
# Builds the Debian package the way README says, for paths that exist nowhere,
# and checks it: lintian (no tag at all, pedantic and informational ones
# included), the hardening of its binary (hardening-check), what it holds,
# its maintainer scripts, and the binary extracted from it on empty input;
# then, as root, installs it for real, enables its socket and purges it.
# Exit 77 (skipped) without the Debian packaging tools.  Without lintian or
# hardening-check, everything else is checked and that check is reported
# as not run.
# usage: package.sh SOURCE WORKDIR
set -eu
src=$1 work=$2
for tool in dpkg-deb dpkg-shlibdeps mandoc readelf; do
    command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work"
# Paths that exist on no machine (uid 65534's home directory is
# /nonexistent): the extracted binary cannot write anything there, and the
# maintainer scripts work beneath DPKG_ROOT.  They lie outside /tmp, which
# lintian rightly questions in maintainer scripts, wherever the checkout is.
paths=/nonexistent/acksweep-package-test
root=$work/dpkgroot
cmake -S "$src" -B "$work/build" --preset package \
    -DACKSWEEP_ACKLOG="$paths/logs/vesk_ack.log" -DACKSWEEP_PENDDIR="$paths/pend" \
    >"$work/configure.log"
cmake --build "$work/build" >"$work/build.log"
(cd "$work/build" && cpack >"$work/cpack.log")
deb=$(ls "$work"/build/acksweep_*_*.deb)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "acksweep_${version}_${arch}.deb" ] ||
    { echo "package file $(basename "$deb") is not named acksweep_${version}_${arch}.deb"; exit 1; }
echo "built $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Section Maintainer Depends Suggests

if command -v lintian >/dev/null; then
    # lintian says so when run as root; that line is no finding.  Anything
    # else it prints is a tag, an informational or pedantic one too.
    lintian -I --pedantic "$deb" 2>&1 | grep -v '^running with root privileges' >"$work/lintian.log" || true
    if [ -s "$work/lintian.log" ]; then
        cat "$work/lintian.log"
        echo "lintian -I --pedantic: tags above"
        exit 1
    fi
    echo "lintian -I --pedantic: no tag"
else
    echo "lintian is not installed: not run (bash .ci/deps --all installs it)"
fi

dpkg-deb -c "$deb" | awk '{ print $6 }' | sort >"$work/contents"
for want in ./usr/bin/ackSweep ./usr/share/man/man1/ackSweep.1.gz \
    ./usr/share/doc/acksweep/copyright ./usr/share/doc/acksweep/changelog.gz \
    ./usr/lib/systemd/system/acksweep.socket ./usr/lib/systemd/system/acksweep@.service \
    ./etc/logrotate.d/acksweep; do
    grep -qx "$want" "$work/contents" || { echo "no $want in the package"; cat "$work/contents"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
if readelf -S "$work/root/usr/bin/ackSweep" | grep -q '\.symtab'; then
    echo "usr/bin/ackSweep is not stripped"
    exit 1
fi
if readelf -S "$work/root/usr/bin/ackSweep" | grep -q '\.comment'; then
    echo "usr/bin/ackSweep keeps its .comment section"
    exit 1
fi

# The binary is hardened as Debian's build flags make it.  Control-flow
# protection shows in a linked program only when every object in it has
# it, the C library's start files included; where those lack it (Debian
# 12), no program can show it, and each object of this build is checked
# for it instead.
if command -v hardening-check >/dev/null; then
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$work/build/CMakeCache.txt")
    cet='x86 feature: IBT, SHSTK'
    echo 'int main() { return 0; }' >"$work/probe.cpp"
    nocfi=
    if ! "$cxx" -fcf-protection "$work/probe.cpp" -o "$work/probe" 2>/dev/null; then
        nocfi=--nocfprotection
        echo "hardening-check: $cxx has no -fcf-protection here, not checked"
    elif ! readelf -n "$work/probe" | grep -q "$cet"; then
        nocfi=--nocfprotection
        find "$work/build" -path '*.dir/*' -name '*.o' >"$work/objects"
        find "$work/build" -path '*.dir/*' -name '*.o' \
            ! -exec sh -c 'readelf -n "$1" | grep -q "$2"' sh {} "$cet" \; -print >"$work/nocfi"
        if [ ! -s "$work/objects" ] || [ -s "$work/nocfi" ]; then
            echo "objects built without -fcf-protection (or none found):"
            cat "$work/nocfi"
            exit 1
        fi
        echo "hardening-check: control-flow protection in every object; the start files of the C library lack it"
    fi
    hardening-check $nocfi "$work/root/usr/bin/ackSweep" ||
        { echo "hardening-check: usr/bin/ackSweep lacks hardening above"; exit 1; }
else
    echo "hardening-check is not installed: not run (bash .ci/deps --all installs it)"
fi
grep -q 'the ackSweep authors' "$work/root/usr/share/doc/acksweep/copyright" &&
    grep -q 'No licence is granted yet' "$work/root/usr/share/doc/acksweep/copyright" ||
    { echo "copyright does not name the authors or say that no licence is granted"; exit 1; }
gzip -dc "$work/root/usr/share/doc/acksweep/changelog.gz" | head -n 1 | grep -q "^acksweep ($version) " ||
    { echo "changelog.gz does not begin with version $version"; exit 1; }
grep -qx /etc/logrotate.d/acksweep "$work/control/conffiles" ||
    { echo "the logrotate snippet is not a conffile"; exit 1; }
grep -q "^ExecStart=/usr/bin/ackSweep$" "$work/root/usr/lib/systemd/system/acksweep@.service" &&
    grep -q "ReadWritePaths=\"-$paths/logs\" \"-$paths/pend\"" \
        "$work/root/usr/lib/systemd/system/acksweep@.service" ||
    { echo "acksweep@.service does not carry this build's paths"; exit 1; }

# Installing makes both directories, 0755, and removing or purging keeps
# them with all they hold.  (The scripts leave systemd alone where it does
# not run, as here, and beneath DPKG_ROOT.)
export DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=acksweep
dpkg-deb -x "$deb" "$root"
sh "$work/control/postinst" configure
for dir in "$root$paths/logs" "$root$paths/pend"; do
    [ "$(stat -c '%a %u' "$dir")" = "755 $(id -u)" ] ||
        { echo "postinst made $dir as $(stat -c '%a %u' "$dir")"; exit 1; }
done
echo kept >"$root$paths/pend/ITEM"
echo kept >"$root$paths/logs/vesk_ack.log"
chmod 0700 "$root$paths/pend"
sh "$work/control/postinst" configure
[ "$(stat -c '%a' "$root$paths/pend")" = 700 ] || { echo "postinst changed an existing directory"; exit 1; }
sh "$work/control/prerm" remove
sh "$work/control/postrm" remove
sh "$work/control/postrm" purge
[ -f "$root$paths/pend/ITEM" ] && [ -f "$root$paths/logs/vesk_ack.log" ] ||
    { echo "removing or purging the package deleted what the directories hold"; exit 1; }
unset DPKG_ROOT DPKG_MAINTSCRIPT_PACKAGE

# The extracted binary runs and carries the build's log path.
status=0
"$work/root/usr/bin/ackSweep" </dev/null >"$work/trace" || status=$?
printf 'Unable to open %s for writing \n' "$paths/logs/vesk_ack.log" >"$work/trace.want"
[ "$status" -eq 255 ] && cmp -s "$work/trace" "$work/trace.want" ||
    { echo "extracted binary exited $status:"; cat "$work/trace"; exit 1; }
gzip -dc "$work/root/usr/share/man/man1/ackSweep.1.gz" | mandoc -T lint -W warning
# Its manual page names what the package installs, and no copy to make.
mandoc -T ascii "$work/root/usr/share/man/man1/ackSweep.1.gz" | sed 's/.\x08//g' | tr -s ' \t\n' '   ' >"$work/page"
for want in '/usr/lib/systemd/system/acksweep.socket, acksweep@.service the systemd units of the service, see EXAMPLES /etc' \
    '/etc/logrotate.d/acksweep the rotation of the log, see CAVEATS Both' \
    'The logrotate snippet of this build, /etc/logrotate.d/acksweep (see FILES), renames'; do
    grep -qF "$want" "$work/page" || { echo "the package's manual page lacks: $want"; exit 1; }
done
echo "package checked: contents, maintainer scripts, extracted binary runs"

# The package installed for real with dpkg, its socket enabled, removed,
# installed again and purged: a first install leaves the socket off, a
# reinstall brings back the enabled socket, and a purge leaves nothing of
# the package in /etc/systemd, /usr/lib/systemd or deb-systemd-helper's
# state.  (systemd need not run: deb-systemd-helper keeps the links, and
# deb-systemd-invoke does nothing without systemd.)  The build is made
# anew with paths in this work tree, where the postinst may make its
# directories.  Whatever happens, the machine is left as it was found.
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
    echo "installed package: not checked (needs root and dpkg)"
    rm -rf "$work"
    exit 0
fi
live=$work/live
mkdir -p "$live"
cmake -S "$src" -B "$work/build" --preset package \
    -DACKSWEEP_ACKLOG="$live/logs/vesk_ack.log" -DACKSWEEP_PENDDIR="$live/pend" >>"$work/configure.log"
cmake --build "$work/build" >>"$work/build.log"
rm -f "$work"/build/acksweep_*_*.deb
(cd "$work/build" && cpack >>"$work/cpack.log")
deb=$(ls "$work"/build/acksweep_*_*.deb)
etc=/etc/systemd/system
wants=$etc/sockets.target.wants/acksweep.socket
dsh=/var/lib/systemd/deb-systemd-helper-enabled
leftovers() {
    find /etc/systemd /usr/lib/systemd /lib/systemd /var/lib/systemd/deb-systemd-helper-enabled \
        /var/lib/systemd/deb-systemd-helper-masked -name '*acksweep*' 2>/dev/null || true
    [ ! -e /etc/logrotate.d/acksweep ] || echo /etc/logrotate.d/acksweep
    [ ! -e /usr/bin/ackSweep ] || echo /usr/bin/ackSweep
}
linked() { [ "$(readlink -f "$wants")" = /usr/lib/systemd/system/acksweep.socket ]; }
# One such test at a time on a machine, whichever build tree it runs from.
exec 9>/run/lock/acksweep-package-test.lock
flock -w 600 9 || { echo "installed package: the lock of another run is held"; exit 1; }
if dpkg-query -W -f='${db:Status-Abbrev}' acksweep 2>/dev/null | grep -q '^[a-z][^n]'; then
    echo "installed package: acksweep is installed on this machine; this test installs and purges it, so it runs only without it"
    exit 1
fi
leftovers >"$work/before"
[ ! -s "$work/before" ] || { echo "installed package: files of acksweep already on this machine:"; cat "$work/before"; exit 1; }
find /etc/systemd | sort >"$work/etc.before"
# Directories that enabling the socket may make, to be removed again when
# they were not there before and are left empty.
made=
for dir in "$etc/sockets.target.wants" "$dsh/sockets.target.wants" /var/lib/systemd/deb-systemd-helper-masked; do
    [ -d "$dir" ] || made="$made $dir"
done
cleanup() {
    if dpkg-query -W -f='${db:Status-Abbrev}' acksweep 2>/dev/null | grep -q '^[a-z][^n]'; then
        dpkg --purge acksweep >/dev/null 2>&1 || true
    fi
    rm -f "$wants" "$etc/acksweep.socket" "$dsh/acksweep.socket.dsh-also" \
        "$dsh/sockets.target.wants/acksweep.socket" /var/lib/systemd/deb-systemd-helper-masked/acksweep.socket
    for dir in $made; do
        rmdir "$dir" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
# dpkg's lock may be held for a while by an apt run of someone else's.
dpkg_retry() {
    tries=0
    until dpkg "$@" >"$work/dpkg.log" 2>&1; do
        tries=$((tries + 1))
        if ! grep -q 'lock' "$work/dpkg.log" || [ "$tries" -ge 60 ]; then
            cat "$work/dpkg.log"
            echo "installed package: dpkg $* failed"
            exit 1
        fi
        sleep 2
    done
}
dpkg_retry -i "$deb"
[ -d "$live/logs" ] && [ -d "$live/pend" ] || { echo "installed package: postinst made no directories"; exit 1; }
[ ! -e "$wants" ] || { echo "installed package: the socket is enabled on install"; exit 1; }
systemctl enable acksweep.socket >"$work/enable.log" 2>&1 || { cat "$work/enable.log"; exit 1; }
linked || { echo "installed package: systemctl enable made no link $wants"; exit 1; }
dpkg_retry -r acksweep
linked && [ "$(readlink "$etc/acksweep.socket")" = /dev/null ] ||
    { echo "installed package: a removal did not mask the socket and keep its link"; exit 1; }
dpkg_retry -i "$deb"
linked && [ ! -e "$etc/acksweep.socket" ] ||
    { echo "installed package: a reinstall did not bring back the enabled socket"; exit 1; }
dpkg_retry --purge acksweep
leftovers >"$work/after"
[ ! -s "$work/after" ] || { echo "installed package: left after purge:"; cat "$work/after"; exit 1; }
find /etc/systemd | sort >"$work/etc.after"
cmp -s "$work/etc.before" "$work/etc.after" ||
    { echo "installed package: /etc/systemd differs after purge:"; diff "$work/etc.before" "$work/etc.after"; exit 1; }
[ -d "$live/logs" ] && [ -d "$live/pend" ] || { echo "installed package: purge removed a directory"; exit 1; }
echo "installed package: installed, enabled, removed, reinstalled, purged; nothing left"
