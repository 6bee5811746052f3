#!/bin/sh
# Installs this build into a staging root as cmake --install does and
# checks what lands where: a build outside the package preset installs no
# units unless asked (the service component installs them), and a snippet
# installed where logrotate does not look is said to need copying, at
# install and in the installed manual page, which names what was
# installed.  Then checks the units with systemd-analyze verify: syntax,
# the program in ExecStart= and the manual page in Documentation=.  Any
# message fails, a warning too.  Then README's uninstall, run as it stands
# on the staging root, must leave the prefix as it was before the install.
# Last, the same for a build of its own under another prefix, which the
# install makes: the service component warns that systemd does not look
# there, and the uninstall leaves nothing, the prefix included.
# Exit 77 (skipped) without systemd-analyze or mandoc.
# usage: units.sh SOURCE BUILD WORKDIR
set -eu
src=$1 build=$2 work=$3
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
command -v mandoc >/dev/null || { echo "skipped: mandoc is not installed"; exit 77; }
rm -rf "$work"
mkdir -p "$work/root/lib/systemd"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
rotdir=$(cache ACKSWEEP_LOGROTATE_DIR)
units=$(cache ACKSWEEP_INSTALL_UNITS)
unitdir=$prefix/lib/systemd/system
# The prefix as a fresh Debian machine has /usr/local; manifests of an
# earlier install would name files outside the staging root.
for dir in bin etc games include lib sbin share/man src; do mkdir -p "$work/root$prefix/$dir"; done
ln -s share/man "$work/root$prefix/man"
(cd "$work/root$prefix" && find . | sort) >"$work/before"
rm -f "$build"/install_manifest*.txt "$build/install_dirs.txt"
DESTDIR="$work/root" cmake --install "$build" >"$work/install.log"
mandoc -T ascii "$work/root$prefix/share/man/man1/ackSweep.1.gz" | sed "s/.\x08//g" | tr -s ' \t\n' '   ' >"$work/page"
failed=0
page_says() {
    grep -qF -- "$1" "$work/page" || { echo "installed manual page: no '$1'"; failed=1; }
}

[ -f "$work/root$rotdir/acksweep" ] || { echo "no logrotate snippet in $rotdir"; failed=1; }
page_says "$rotdir/acksweep the rotation of the log"
copy="logrotate reads /etc/logrotate.d only: copy $rotdir/acksweep to /etc/logrotate.d/acksweep"
if [ "$rotdir" = /etc/logrotate.d ]; then
    ! grep -q 'copy it to' "$work/page" || { echo "manual page: a copy of a snippet in place"; failed=1; }
else
    grep -qF "$copy" "$work/install.log" || { echo "install does not say: $copy"; failed=1; }
    page_says "logrotate reads only /etc/logrotate.d: copy it to /etc/logrotate.d/acksweep"
fi
page_says "$unitdir/acksweep.socket, acksweep@.service the systemd units"
case $units in
ON) ! grep -q 'only when asked' "$work/page" || { echo "manual page: units asked for"; failed=1; } ;;
*)
    [ ! -e "$work/root$unitdir" ] || { echo "units installed without being asked: $unitdir"; failed=1; }
    page_says "this build installs them only when asked"
    DESTDIR="$work/root" cmake --install "$build" --component service >>"$work/install.log"
    ;;
esac
if [ "$prefix" = /usr/local ]; then
    grep -qF "the units in $unitdir take precedence over the acksweep package's" "$work/install.log" ||
        { echo "install of the units under /usr/local: no note that they shadow the package's"; failed=1; }
    page_says "they take precedence over the acksweep package's in /usr/lib/systemd/system"
fi
[ "$failed" -eq 0 ] || exit 1

# The units pull in systemd's own targets, which the staging root lacks;
# an installed ackSweep must not stand in for this build's units.
for dir in /lib/systemd/system /usr/lib/systemd/system; do
    if [ -f "$dir/sysinit.target" ]; then
        cp -R "$dir" "$work/root/lib/systemd/system"
        rm -f "$work/root/lib/systemd/system/acksweep"*
        break
    fi
done
status=0
MANPATH="$work/root$prefix/share/man" systemd-analyze verify --root="$work/root" \
    acksweep.socket acksweep@1.service >"$work/verify.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$work/verify.log" ]; then
    cat "$work/verify.log"
    echo "systemd-analyze verify: exit $status, messages above"
    exit 1
fi

# README's uninstall, the block after "To uninstall" as it stands, run on
# the staging root: for build/local's manifests and list of the
# directories made, this build's, whose paths (those of the real prefix:
# DESTDIR is not in them) are moved into the staging root, so that
# nothing outside it is removed.
awk '/^To uninstall/ { found = 1 } found && /^```/ { if (open) exit; open = 1; next } open' \
    "$src/README.md" >"$work/uninstall.sh"
[ -s "$work/uninstall.sh" ] || { echo "README: no uninstall block"; exit 1; }
# uninstall BUILD ROOT: README's block for the install of BUILD into ROOT.
uninstall() {
    rm -rf "$work/manifests"
    mkdir -p "$work/manifests"
    for list in "$1"/install_manifest*.txt "$1/install_dirs.txt"; do
        sed "s|^|$2|" "$list" >"$work/manifests/${list##*/}"
    done
    sed "s|build/local|$work/manifests|g" "$work/uninstall.sh" >"$work/uninstall.run"
    sh -eu "$work/uninstall.run" || { echo "README's uninstall failed"; exit 1; }
}
uninstall "$build" "$work/root"
(cd "$work/root$prefix" && find . | sort) >"$work/after"
cmp -s "$work/before" "$work/after" ||
    { echo "README's uninstall leaves what the install put there:"; diff "$work/before" "$work/after"; exit 1; }

# Another prefix, which the install makes, with a build of its own (the
# program alone, and what else it installs): both components, then
# README's uninstall, after which the staging root is empty again.
other=/opt/acksweep
cmake -S "$src" -B "$work/other" -G "$(cache CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Debug \
    -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=$other -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" \
    -DACKSWEEP_CONFINE="$(cache ACKSWEEP_CONFINE)" >"$work/other.log" 2>&1 ||
    { cat "$work/other.log"; echo "configure under $other failed"; exit 1; }
grep -qF "the units in $other/lib/systemd/system are not where systemd looks for units" "$work/other.log" ||
    { echo "configure under $other does not say where the units would go"; exit 1; }
cmake --build "$work/other" --target ackSweep manpage changelog >>"$work/other.log" 2>&1 ||
    { cat "$work/other.log"; echo "build under $other failed"; exit 1; }
mkdir "$work/root2"
DESTDIR="$work/root2" cmake --install "$work/other" >"$work/install2.log" 2>&1
DESTDIR="$work/root2" cmake --install "$work/other" --component service >"$work/service2.log" 2>&1
[ -f "$work/root2$other/bin/ackSweep" ] && [ -f "$work/root2$other/lib/systemd/system/acksweep.socket" ] ||
    { echo "install under $other: no program or no units"; exit 1; }
msg=$(tr -s ' \n' '  ' <"$work/service2.log")
for want in "CMake Warning" "the units in $other/lib/systemd/system are not where systemd looks for units" \
    "MANPATH=$other/share/man systemd-analyze verify"; do
    case $msg in
    *"$want"*) ;;
    *) echo "the units' install under $other does not warn: no '$want' in: $msg"; exit 1 ;;
    esac
done
! grep -q 'CMake Warning' "$work/install2.log" || { cat "$work/install2.log"; echo "install under $other warns"; exit 1; }
mandoc -T ascii "$work/root2$other/share/man/man1/ackSweep.1.gz" | sed "s/.\x08//g" | tr -s ' \t\n' '   ' |
    grep -qF "component service'; they are not where systemd looks for units" ||
    { echo "the manual page under $other does not say that systemd does not look for its units there"; exit 1; }
uninstall "$work/other" "$work/root2"
left=$(cd "$work/root2" && find . -mindepth 1)
[ -z "$left" ] || { echo "README's uninstall leaves, under a prefix that the install made:"; echo "$left"; exit 1; }
echo "install checked; units verified: acksweep.socket, acksweep@.service; README's uninstall leaves nothing," \
    "under $prefix and under $other"
rm -rf "$work"
