#!/bin/sh
# Configure warns when the log or the pending directory of the installed
# program lies where the service unit hides it (PrivateTmp=, ProtectHome=),
# naming the setting, and stays quiet for the builds of the tests, the demo
# and the benchmark, whose trees lie under /tmp or the build tree; takes a
# trailing slash off the pending directory; refuses a log beneath the
# pending directory and a pending directory beneath the log's, as written
# and through a link; and warns of a way that the program refuses at start.
# usage: configure.sh CMAKE GENERATOR SOURCE WORKDIR
set -eu
cmake=$1 generator=$2 src=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
failed=0
# Configures of their own, checked further down: each in the background,
# its exit status in $work/status.NAME.
configure() {
    name=$1
    shift
    status=0
    "$cmake" -S "$src" -B "$work/$name" -G "$generator" "$@" >"$work/out.$name" 2>"$work/err.$name" ||
        status=$?
    echo $status >"$work/status.$name"
}
configure slash -DBUILD_TESTING=OFF -DACKSWEEP_ACKLOG=/data/logs/ack.log \
    -DACKSWEEP_PENDDIR=/data/slashed-pend/// &
configure logslash -DBUILD_TESTING=OFF -DACKSWEEP_ACKLOG=/data/logs/ack.log/ &
configure units -DBUILD_TESTING=OFF -DACKSWEEP_INSTALL_UNITS=ON -DCMAKE_INSTALL_PREFIX=/usr/local &
configure loginpend -DBUILD_TESTING=OFF -DACKSWEEP_ACKLOG=/data/pend/sub/ack.log -DACKSWEEP_PENDDIR=/data/pend &
configure pendinlog -DBUILD_TESTING=OFF -DACKSWEEP_ACKLOG=/data/ack.log -DACKSWEEP_PENDDIR=/data/pend &
mkdir -p "$work/open" "$work/tree/pend" "$work/tree/logs"
chmod 0777 "$work/open"
ln -s ../pend "$work/tree/logs/in"
configure linkinpend -DBUILD_TESTING=OFF -DACKSWEEP_ACKLOG="$work/tree/logs/in/ack.log" \
    -DACKSWEEP_PENDDIR="$work/tree/pend" &
configure unsafe -DBUILD_TESTING=OFF -DACKSWEEP_ACKLOG="$work/open/ack.log" \
    -DACKSWEEP_PENDDIR="$work/tree/pend" &
configure unitsopt -DBUILD_TESTING=OFF -DACKSWEEP_INSTALL_UNITS=ON -DCMAKE_INSTALL_PREFIX=/opt/acksweep &

# One configure of the table: its failures go to $work/fail.N.  Each has a
# build tree of its own, so that they all run at once.
check() {
    n=$1 acklog=$2 penddir=$3 want1=$4 want2=$5
    status=0
    "$cmake" -S "$src" -B "$work/build.$n" -G "$generator" -DBUILD_TESTING=ON -DACKSWEEP_BENCH=ON \
        -DACKSWEEP_TEST_TMPDIR=/tmp -DACKSWEEP_ACKLOG="$acklog" -DACKSWEEP_PENDDIR="$penddir" \
        >"$work/out.$n" 2>"$work/err.$n" || status=$?
    # CMake wraps a warning's text; one line with single blanks is compared.
    msg=$(tr -s ' \n' '  ' <"$work/err.$n")
    case=" $acklog, $penddir:"
    [ "$status" -eq 0 ] || { echo "$case configure exited $status: $msg"; return; }
    if [ -z "$want1" ]; then
        [ ! -s "$work/err.$n" ] || echo "$case not quiet: $msg"
        return
    fi
    for want in "$want1" "$want2"; do
        [ -z "$want" ] && continue
        case $msg in
        *"$want"*) ;;
        *) echo "$case no warning '$want' in: $msg" ;;
        esac
    done
    count=$(grep -c '^CMake Warning' "$work/err.$n" || true)
    expected=$(if [ -n "$want2" ]; then echo 2; else echo 1; fi)
    [ "$count" -eq "$expected" ] || echo "$case $count warnings, $expected expected: $msg"
}
# ACKLOG PENDDIR, then each warning expected (none: configure prints nothing
# on its standard error), one per field, "|" between fields.
n=0
while IFS='|' read -r acklog penddir want1 want2; do
    n=$((n + 1))
    check $n "$acklog" "$penddir" "$want1" "$want2" >"$work/fail.$n" &
done <<'EOF'
/data/zar/logs/vesk_ack.log|/data/kv/rhq/vesk_ack_pend||
/tmpfs/logs/ack.log|/homes/pend||
/tmp/logs/ack.log|/data/pend|ACKSWEEP_ACKLOG /tmp/logs/ack.log lies under /tmp, which the service unit's PrivateTmp= hides|
/data/logs/ack.log|/var/tmp|ACKSWEEP_PENDDIR /var/tmp lies under /var/tmp, which the service unit's PrivateTmp= hides|
/home/ops/ack.log|/root/pend|ACKSWEEP_ACKLOG /home/ops/ack.log lies under /home, which the service unit's ProtectHome= hides|ACKSWEEP_PENDDIR /root/pend lies under /root, which the service unit's ProtectHome= hides
/data/../tmp/ack.log|/run/user/0/pend|ACKSWEEP_ACKLOG /tmp/ack.log lies under /tmp|ACKSWEEP_PENDDIR /run/user/0/pend lies under /run/user, which the service unit's ProtectHome= hides
EOF
wait
for f in "$work"/fail.*; do
    [ -s "$f" ] && { cat "$f"; failed=1; }
done

# A trailing slash on the pending directory is taken off, and configure
# says so: the program, the unit and the manual page get the directory
# without it.  A log path that ends in a slash names no file: an error.
status=$(cat "$work/status.slash")
grep -q '^-- ackSweep: ACKSWEEP_PENDDIR /data/slashed-pend/// taken as /data/slashed-pend, without the trailing slash$' \
    "$work/out.slash" || { echo "trailing slash: configure does not say it takes it off"; cat "$work/out.slash"; failed=1; }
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
status=$(cat "$work/status.logslash")
[ "$status" -ne 0 ] && grep -q "ACKLOG names a file, not a directory: '/data/logs/ack.log/' ends in a slash" "$work/err.logslash" ||
    { echo "a log path with a trailing slash: configure exited $status"; cat "$work/err.logslash"; failed=1; }

# Layouts that let a marker reach the log, or the log's grant reach the
# pending directory: refused.
for k in "loginpend|ACKLOG /data/pend/sub/ack.log lies beneath the pending directory /data/pend" \
    "pendinlog|PENDDIR /data/pend lies beneath the log's directory /data" \
    "linkinpend|ACKLOG $work/tree/logs/in/ack.log lies beneath the pending directory $work/tree/pend"; do
    name=${k%%|*} want=${k#*|}
    status=$(cat "$work/status.$name")
    msg=$(tr -s ' \n' '  ' <"$work/err.$name")
    [ "$status" -ne 0 ] && case $msg in *"$want"*) true ;; *) false ;; esac ||
        { echo "$name: configure exited $status without '$want': $msg"; failed=1; }
done
# A way through a directory that others may write: the warning names it.
msg=$(tr -s ' \n' '  ' <"$work/err.unsafe")
want="ACKSWEEP_ACKLOG $work/open/ack.log: its way passes through $work/open, which its group or others may write (mode 777, no sticky bit): every run is refused at start"
case $msg in
*"$want"*) ;;
*) echo "a way others may write: no warning '$want' in: $msg"; failed=1 ;;
esac

# Units asked for under /usr/local: a warning that they shadow the
# package's; under another prefix, that systemd does not look there.
msg=$(tr -s ' \n' '  ' <"$work/err.units")
case $msg in
*"ACKSWEEP_INSTALL_UNITS: the units in /usr/local/lib/systemd/system take precedence over the acksweep package's in /usr/lib/systemd/system"*) ;;
*) echo "units under /usr/local: no warning in: $msg"; failed=1 ;;
esac
msg=$(tr -s ' \n' '  ' <"$work/err.unitsopt")
case $msg in
*"ACKSWEEP_INSTALL_UNITS: the units in /opt/acksweep/lib/systemd/system are not where systemd looks for units"*) ;;
*) echo "units under /opt/acksweep: no warning in: $msg"; failed=1 ;;
esac

[ "$failed" -eq 0 ] || exit 1
echo "configure: warnings for hidden paths, trailing slashes, units and unsafe ways, and refused layouts checked"
rm -rf "$work"
