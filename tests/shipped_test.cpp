// The program the suite runs is the program that ships: every build the
// end-to-end tests run confines itself exactly as the installed program
// does, but for its paths.

#include "sandbox.hpp"
#include "shipped_builds.hpp"

#include <gtest/gtest.h>

using namespace sandbox;

void PrintTo(const ShippedBuild& b, std::ostream* os)
{
    *os << b.build;
}

namespace {

class Shipped : public TreeTest, public testing::WithParamInterface<ShippedBuild> {};

// The confinement of each build written out (Landlock's rules and the
// seccomp filter's program), against that of the installed program of
// the same kind.  Both are written out with the sandbox's paths.
TEST_P(Shipped, ConfinesAsTheInstalledProgram)
{
    const ShippedBuild& b = GetParam();
    ASSERT_NO_FATAL_FAILURE(writeFile(ACKLOG, ""));
    Options o;
    o.bin = b.installedDump;
    const Result installed = runSweep("", o);
    ASSERT_EQ(exitCode(installed.status), 0) << installed.err;
    ASSERT_NE(installed.out.find("bpf "), std::string::npos) << installed.out;
    o.bin = b.dump;
    const Result tested = runSweep("", o);
    ASSERT_EQ(exitCode(tested.status), 0) << tested.err;
    EXPECT_EQ(tested.out, installed.out) << b.build;
    EXPECT_EQ(tested.err, "");
    EXPECT_EQ(installed.err, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Shipped, testing::ValuesIn(SHIPPEDBUILDS), [](const auto& info) {
    std::string name = info.param.build;
    std::erase(name, '-');
    return name;
});

}  // namespace
