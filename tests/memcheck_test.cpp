// valgrind's memcheck over the sandbox build (its twin whose confinement
// allows valgrind's own calls): a mixed stream (every record kind, long
// lines, NULs, names with slashes), and marker names that run to the very
// end of what was read, where the read buffer past them was never
// written, so that a look beyond is an error.

#include "sandbox.hpp"

#include <gtest/gtest.h>

using namespace sandbox;
using namespace std::string_literals;

namespace {

using cases::PrintTo;

const char* const VALGRIND = "/usr/bin/valgrind";

std::string mixedStream()
{
    std::string s = "plain line\n\027A1\n\027A1\n\027DIR\n\027SUB/A3\n\027LNK/x\n\027../x\n\027\n";
    s += "with a NUL\0 dropped\n\027A2\0rest\n"s;
    s += std::string(5000, 'L') + "\n";
    for (int i = 0; i < 200; ++i)
        s += "log line " + std::to_string(i) + "\n\027M" + std::to_string(i) + "\n";
    return s + "last line without a line feed";
}

struct MemcheckCase {
    const char* label;
    std::string input;
    std::size_t markers;
};

const MemcheckCase MEMCHECK_CASES[] = {
    {"MixedStream", mixedStream(), 208},
    {"NameToTheEndOfAWholeChunk", "\027" + std::string(2046, 'N'), 1},
    {"NameToTheEndOfTheInput", "line\n\027A1", 1},
};

class Memcheck : public TreeTest, public testing::WithParamInterface<MemcheckCase> {};

TEST_P(Memcheck, FindsNoError)
{
    if (!installed(VALGRIND))
        GTEST_SKIP() << "needs valgrind (bash .ci/deps installs it)";
    ASSERT_EQ(mkdir(pend("SUB").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(pend("DIR").c_str(), 0755), 0);
    touchAll({"A1", "A2", "SUB/A3"});
    ASSERT_EQ(symlink(OUTSIDE.c_str(), pend("LNK").c_str()), 0);
    Options o;
    o.bin = MEMCHECK_BIN;
    o.via = {VALGRIND, "--quiet", "--error-exitcode=99", "--leak-check=full",
             "--errors-for-leak-kinds=definite,indirect,possible"};
    const Result r = runSweep(GetParam().input, o);
    EXPECT_EQ(exitCode(r.status), 0) << r.err;
    EXPECT_EQ(countOf(r.out, "filename="), GetParam().markers);
}

INSTANTIATE_TEST_SUITE_P(Valgrind, Memcheck, testing::ValuesIn(MEMCHECK_CASES), label);

}  // namespace
