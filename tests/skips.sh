#!/bin/sh
# Run by ctest after the tests of a build (CTEST_CUSTOM_POST_TEST): says
# how many of the tests just run skipped, one line per reason with its
# count, from their output in ctest's LastTest.log.  ctest's own summary
# names the skipped tests but not why.  A GoogleTest case that skips
# prints "FILE:LINE: Skipped" and its reason, and ctest marks it skipped
# by the "[  SKIPPED ]" that follows; a script test prints "skipped:
# REASON" as its last line and exits 77, its SKIP_RETURN_CODE.  Always
# exits 0: a report that cannot be made must not fail the run.
# usage: skips.sh BUILD
# ctest writes the log as LastTest.log.tmp and gives it its name only
# after this script.
log=$1/Testing/Temporary/LastTest.log
[ ! -r "$log.tmp" ] || log=$log.tmp
[ -r "$log" ] || exit 0
awk '
    /^[0-9]+\/[0-9]+ Testing: / { inside = 0; gather = 0; reason = ""; last = ""; next }
    # A disabled test has no command, and is not counted, as ctest does not.
    /^Command: / { if ($0 != "Command: \"\"") tests++; next }
    /^Output:$/ { output = 1; next }
    output == 1 && /^-+$/ { inside = 1; output = 0; next }
    inside && $0 == "<end of output>" { inside = 0; next }
    inside {
        if (gather && /^\[  SKIPPED \]/) gather = 0
        else if (gather) reason = reason (reason == "" ? "" : " ") $0
        else if (/: Skipped$/) { gather = 1; reason = "" }
        if ($0 != "") last = $0
        next
    }
    /^Skip regular expression found in output/ { count(reason) }
    $0 == "Test Passed." && last ~ /^skipped: / { count(substr(last, 10)) }
    function count(why) {
        if (why == "") why = "(no reason given)"
        if (!(why in by)) order[++reasons] = why
        by[why]++
        skipped++
    }
    END {
        if (tests == 0) exit
        if (skipped == 0) { printf "No test skipped (of %d).\n", tests; exit }
        printf "%d of %d tests skipped, by reason:\n", skipped, tests
        fflush()
        sort = "sort -k1,1nr -k2"
        for (i = 1; i <= reasons; i++) printf "%7d  %s\n", by[order[i]], order[i] | sort
        close(sort)
    }
' "$log"
exit 0
