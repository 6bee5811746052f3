#!/bin/sh
# Installs this build into a staging root as cmake --install does and
# checks what lands where: a build outside the package preset installs no
# units unless asked (the service component installs them), and a snippet
# installed where logrotate does not look is said to need copying, at
# install and in the installed manual page, which names what was
# installed.  Then checks the units with systemd-analyze verify: syntax,
# the program in ExecStart= and the manual page in Documentation=.  Any
# message fails, a warning too.  Last, README's uninstall, run as it stands
# on the staging root, must leave the prefix as it was before the install.
# Exit 77 (skipped) without systemd-analyze.
# usage: units.sh SOURCE BUILD WORKDIR
set -eu
src=$1 build=$2 work=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
command -v mandoc >/dev/null || { echo "mandoc is not installed"; exit 77; }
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
rm -f "$build"/install_manifest*.txt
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

# README's uninstall: the block after "To uninstall", with the staged
# prefix for /usr/local, and for build/local's manifests this build's,
# whose paths (those of the real prefix: DESTDIR is not in them) are
# moved into the staging root, so that nothing outside it is removed.
mkdir -p "$work/manifests"
for manifest in "$build"/install_manifest*.txt; do
    sed "s|^|$work/root|" "$manifest" >"$work/manifests/${manifest##*/}"
done
awk '/^To uninstall/ { found = 1 } found && /^```/ { if (open) exit; open = 1; next } open' \
    "$src/README.md" >"$work/uninstall.sh"
[ -s "$work/uninstall.sh" ] || { echo "README: no uninstall block"; exit 1; }
sed -i -e "s|build/local|$work/manifests|g" -e "s|/usr/local|$work/root$prefix|g" "$work/uninstall.sh"
sh -eu "$work/uninstall.sh" || { echo "README's uninstall failed"; exit 1; }
(cd "$work/root$prefix" && find . | sort) >"$work/after"
cmp -s "$work/before" "$work/after" ||
    { echo "README's uninstall leaves what the install put there:"; diff "$work/before" "$work/after"; exit 1; }
echo "install checked; units verified: acksweep.socket, acksweep@.service; README's uninstall leaves nothing"
rm -rf "$work"
