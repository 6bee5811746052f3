#!/bin/sh
# ctest's closing lines count the skipped tests by reason.  A project of
# five tests, run by ctest with this build's CTestCustom.cmake (its build
# tree put in place of this one's): a GoogleTest case that skips, two
# scripts that skip for one reason, one test that passes and one
# disabled.  The lines after ctest's summary must count three skips of
# four tests, one line per reason, the most frequent first.
# usage: skipcount.sh CMAKE CTEST GENERATOR BUILD WORKDIR
set -eu
cmake=$1 ctest=$2 generator=$3 build=$4 work=$5
rm -rf "$work"
mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(skipcount NONE)
enable_testing()
add_test(NAME gtest COMMAND sh -c "printf '%s\n' '[ RUN      ] A.B' 'a_test.cpp:7: Skipped' \
    'needs root to mount' '[  SKIPPED ] A.B (0 ms)' '[  SKIPPED ] 1 test, listed below:'")
set_tests_properties(gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
foreach(name script1 script2)
  add_test(NAME ${name} COMMAND sh -c "echo checking; echo 'skipped: mandoc is not installed'; exit 77")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
add_test(NAME passes COMMAND sh -c "echo 'a test skipped: none here'")
add_test(NAME disabled COMMAND false)
set_tests_properties(disabled PROPERTIES DISABLED ON)
EOF
"$cmake" -S "$work/src" -B "$work/build" -G "$generator" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
sed "s|$build|$work/build|g" "$build/CTestCustom.cmake" >"$work/build/CTestCustom.cmake"
"$ctest" --test-dir "$work/build" -j4 >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
printf '%s\n' "3 of 4 tests skipped, by reason:" "      2  mandoc is not installed" \
    "      1  needs root to mount" >"$work/want"
tail -n 3 "$work/out" >"$work/got"
cmp -s "$work/want" "$work/got" ||
    { cat "$work/out"; echo "ctest's closing lines are not:"; cat "$work/want"; exit 1; }
echo "skipped tests counted by reason after ctest's summary"
rm -rf "$work"
