#!/bin/sh
# Configure warns when the log or the pending directory of the installed
# program lies where the service unit hides it (PrivateTmp=, ProtectHome=),
# naming the setting, and stays quiet for the builds of the tests, the demo
# and the benchmark, whose trees lie under /tmp or the build tree; and
# takes a trailing slash off the pending directory.
# usage: configure.sh CMAKE GENERATOR SOURCE WORKDIR
set -eu
cmake=$1 generator=$2 src=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
failed=0
# ACKLOG PENDDIR, then each warning expected (none: configure prints nothing
# on its standard error), one per field, "|" between fields.
while IFS='|' read -r acklog penddir want1 want2; do
    status=0
    "$cmake" -S "$src" -B "$work/build" -G "$generator" -DBUILD_TESTING=ON -DACKSWEEP_BENCH=ON \
        -DACKSWEEP_TEST_TMPDIR=/tmp -DACKSWEEP_ACKLOG="$acklog" -DACKSWEEP_PENDDIR="$penddir" \
        >"$work/out" 2>"$work/err" || status=$?
    # CMake wraps a warning's text; one line with single blanks is compared.
    msg=$(tr -s ' \n' '  ' <"$work/err")
    case=" $acklog, $penddir:"
    [ "$status" -eq 0 ] || { echo "$case configure exited $status: $msg"; failed=1; continue; }
    if [ -z "$want1" ]; then
        [ ! -s "$work/err" ] || { echo "$case not quiet: $msg"; failed=1; }
        continue
    fi
    for want in "$want1" "$want2"; do
        [ -z "$want" ] && continue
        case $msg in
        *"$want"*) ;;
        *) echo "$case no warning '$want' in: $msg"; failed=1 ;;
        esac
    done
    count=$(grep -c '^CMake Warning' "$work/err" || true)
    expected=$(if [ -n "$want2" ]; then echo 2; else echo 1; fi)
    [ "$count" -eq "$expected" ] || { echo "$case $count warnings, $expected expected: $msg"; failed=1; }
done <<'EOF'
/data/zar/logs/vesk_ack.log|/data/kv/rhq/vesk_ack_pend||
/tmpfs/logs/ack.log|/homes/pend||
/tmp/logs/ack.log|/data/pend|ACKSWEEP_ACKLOG /tmp/logs/ack.log lies under /tmp, which the service unit's PrivateTmp= hides|
/data/logs/ack.log|/var/tmp|ACKSWEEP_PENDDIR /var/tmp lies under /var/tmp, which the service unit's PrivateTmp= hides|
/home/ops/ack.log|/root/pend|ACKSWEEP_ACKLOG /home/ops/ack.log lies under /home, which the service unit's ProtectHome= hides|ACKSWEEP_PENDDIR /root/pend lies under /root, which the service unit's ProtectHome= hides
/data/../tmp/ack.log|/run/user/0/pend|ACKSWEEP_ACKLOG /tmp/ack.log lies under /tmp|ACKSWEEP_PENDDIR /run/user/0/pend lies under /run/user, which the service unit's ProtectHome= hides
EOF

# A trailing slash on the pending directory is taken off, and configure
# says so: the program, the unit and the manual page get the directory
# without it.  A log path that ends in a slash names no file: an error.
status=0
"$cmake" -S "$src" -B "$work/slash" -G "$generator" -DBUILD_TESTING=OFF \
    -DACKSWEEP_ACKLOG=/data/logs/ack.log -DACKSWEEP_PENDDIR=/data/slashed-pend/// \
    >"$work/out" 2>"$work/err" || status=$?
grep -q '^-- ackSweep: ACKSWEEP_PENDDIR /data/slashed-pend/// taken as /data/slashed-pend, without the trailing slash$' \
    "$work/out" || { echo "trailing slash: configure does not say it takes it off"; cat "$work/out"; failed=1; }
for file in build.ninja CMakeFiles/ackSweep.dir/flags.make; do
    [ -f "$work/slash/$file" ] && grep -q 'ACKSWEEP_PENDDIR=[^ ]*/data/slashed-pend[^/]' "$work/slash/$file" &&
        ! grep -q 'slashed-pend/' "$work/slash/$file" && compiled=yes
done
[ "$status" -eq 0 ] && [ "${compiled:-}" = yes ] ||
    { echo "trailing slash: configure exited $status, or the program is not built with /data/slashed-pend"; failed=1; }
grep -q '"-/data/slashed-pend"$' "$work/slash/packaging/acksweep@.service" &&
    grep -q '^\.Dl .* /data/slashed-pend/ABC\.' "$work/slash/ackSweep.1" &&
    ! grep -q 'slashed-pend//' "$work/slash/ackSweep.1" ||
    { echo "trailing slash: the unit or the manual page keeps it"; failed=1; }
status=0
"$cmake" -S "$src" -B "$work/logslash" -G "$generator" -DBUILD_TESTING=OFF \
    -DACKSWEEP_ACKLOG=/data/logs/ack.log/ >"$work/out" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] && grep -q "ACKLOG names a file, not a directory: '/data/logs/ack.log/' ends in a slash" "$work/err" ||
    { echo "a log path with a trailing slash: configure exited $status"; cat "$work/err"; failed=1; }

# Units asked for under /usr/local: a warning that they shadow the
# package's.
"$cmake" -S "$src" -B "$work/units" -G "$generator" -DBUILD_TESTING=OFF -DACKSWEEP_INSTALL_UNITS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr/local >"$work/out" 2>"$work/err"
msg=$(tr -s ' \n' '  ' <"$work/err")
case $msg in
*"ACKSWEEP_INSTALL_UNITS: the units in /usr/local/lib/systemd/system take precedence over the acksweep package's in /usr/lib/systemd/system"*) ;;
*) echo "units under /usr/local: no warning in: $msg"; failed=1 ;;
esac

[ "$failed" -eq 0 ] || exit 1
echo "configure: warnings for hidden paths, trailing slashes and units checked"
rm -rf "$work"
