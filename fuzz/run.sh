#!/bin/sh
# Builds the fuzz targets and runs each for SECONDS (default 60) on a work
# corpus, build/fuzz/corpus-<what>, seeded from fuzz/corpus/<what>; a finding
# stops the run with a non-zero status and leaves a crash-* file in
# build/fuzz.
# usage: fuzz/run.sh [SECONDS]
set -eu
seconds=${1:-60}
cd "$(dirname "$0")/.."
cmake --workflow --preset fuzz >/dev/null
# The two targets run side by side: each one's time is its own.
run() {
    what=$1
    work=build/fuzz/corpus-$what
    mkdir -p "$work"
    set -- -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/ "$work" "fuzz/corpus/$what"
    [ -f "fuzz/$what.dict" ] && set -- -dict="fuzz/$what.dict" "$@"
    if ! build/fuzz/fuzz/fuzz_$what "$@" >"build/fuzz/fuzz_$what.log" 2>&1; then
        tail -n 40 "build/fuzz/fuzz_$what.log"
        echo "fuzz_$what: FINDING (log: build/fuzz/fuzz_$what.log)"
        return 1
    fi
    echo "fuzz_$what: ${seconds}s"
    grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/fuzz_$what.log" || true
}
run marker &
marker=$!
status=0
run cycle || status=1
wait "$marker" || status=1
exit "$status"
