#include "marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct ScanCase {
    const char* label;
    std::string chunk;
    std::optional<std::string> name;  // nullopt: no marker
};

const ScanCase SCANCASES[] = {
    {"PlainName", "\x17KXYZ1234\n", "KXYZ1234"},
    {"LeadingDelimitersSkipped", "etb\x17" "ABC\n", "ABC"},
    {"LeadingDelimiterRun", "beet\x17" "ABC\n", "ABC"},
    {"LeadingBlank", " \x17" "ABC\n", std::nullopt},
    {"LeadingOtherByte", "X\x17" "ABC\n", std::nullopt},
    {"UpperCaseIsNoDelimiter", "E\x17" "ABC\n", std::nullopt},
    {"NameEndsAtLowerT", "\x17" "FILE.txt\n", "FILE."},
    {"NameEndsAtLowerB", "\x17" "Abc\n", "A"},
    {"NameEndsAtLowerE", "\x17" "Ae\n", "A"},
    {"NameEndsAtBlank", "\x17" "ABC DEF\n", "ABC"},
    {"NameEndsAtTab", "\x17" "ABC\tDEF\n", "ABC"},
    {"NameEndsAtCarriageReturn", "\x17" "ABC\r\n", "ABC"},
    {"NameEndsAtHighByte", "\x17" "AB\xc3" "CD\n", "AB"},
    {"NameEndsAtDel", "\x17" "AB\x7f" "CD\n", "AB"},
    {"NameEndsAtControlByte", "\x17" "AB\x17" "CD\n", "AB"},
    {"NameRunsToEndOfText", "\x17" "ABC", "ABC"},
    {"EmptyNameBeforeLineFeed", "\x17\n", ""},
    {"EmptyNameAtEnd", "\x17", ""},
    {"EmptyNameBeforeDelimiter", "\x17" "e123\n", ""},
    {"OnlyDelimiters", "bee", std::nullopt},
    {"DelimitersThenLineFeed", "bee\n", std::nullopt},
    {"Empty", "", std::nullopt},
    {"PathCharactersKept", "\x17../x\n", "../x"},
    {"SlashesKept", "\x17/SUB//ABC\n", "/SUB//ABC"},
    {"PunctuationIsGraphic", "\x17!~{}#%\n", "!~{}#%"},
    {"OnlyFirstTokenCounts", "ABC\x17" "DEF e\x17GHI\n", std::nullopt},
};

void PrintTo(const ScanCase& c, std::ostream* os)
{
    *os << c.label;
}

class ScanMarker : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanMarker, FindsTheNameOfTheFirstToken)
{
    const ScanCase& c = GetParam();
    const auto got = scanMarker(c.chunk);
    ASSERT_EQ(got.has_value(), c.name.has_value());
    if (got) {
        EXPECT_EQ(std::string(*got), *c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScanMarker, testing::ValuesIn(SCANCASES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ScanMarker, LeavesTheChunkUnchanged)
{
    const std::string chunk = "et\x17" "ABC\n";
    const std::string copy = chunk;
    scanMarker(chunk);
    EXPECT_EQ(chunk, copy);
}

TEST(PendingPath, JoinsWithOneSlashAndNothingAltered)
{
    EXPECT_EQ(pendingPath("/p/d", "ABC"), "/p/d/ABC");
    EXPECT_EQ(pendingPath("/p/d", ""), "/p/d/");
    EXPECT_EQ(pendingPath("/p/d", "/a/../b"), "/p/d//a/../b");
    const std::string longName(2046, 'N');
    EXPECT_EQ(pendingPath("/p/d", longName), "/p/d/" + longName);
}

}  // namespace
