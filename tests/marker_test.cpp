/*
 * Checks scanMarker against a table of chunks and expected names, then markerPath against a
 * directory that setPendingPath stores in a PendingDir. The two halves share no state: the table
 * gives the name found in a chunk, and the last test how such a name is joined to the directory.
 */
#include "marker.hpp"

#include "cases.hpp"
#include "pending.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

using cases::PrintTo;

struct ScanCase {
    const char* label;
    // Rows write ETB as \027 where a hex digit follows: "\x17ABC" would read as one overlong hex
    // escape, while an octal escape ends after three digits.
    std::string chunk;
    // An empty string is a marker without a name, as "\x17\n" gives, and must stay distinct from
    // nullopt, as "bee" gives.
    std::optional<std::string> name;  // nullopt: no marker
};

// One case a line, as a table.
// clang-format off
const ScanCase SCAN_CASES[] = {
    {"PlainName", "\x17KXYZ1234\n", "KXYZ1234"},
    {"LeadingDelimitersPassedOver", "etb\027ABC\n", "ABC"},
    {"LeadingDelimiterRun", "beet\027ABC\n", "ABC"},
    {"LeadingBlank", " \027ABC\n", std::nullopt},
    {"LeadingOtherByte", "X\027ABC\n", std::nullopt},
    {"UpperCaseIsNoDelimiter", "E\027ABC\n", std::nullopt},
    {"NameEndsAtLowerT", "\027FILE.txt\n", "FILE."},
    {"NameEndsAtLowerB", "\027Abc\n", "A"},
    {"NameEndsAtLowerE", "\027Ae\n", "A"},
    {"NameEndsAtBlank", "\027ABC DEF\n", "ABC"},
    {"NameEndsAtTab", "\027ABC\tDEF\n", "ABC"},
    {"NameEndsAtCarriageReturn", "\027ABC\r\n", "ABC"},
    {"NameEndsAtHighByte", "\027AB\303CD\n", "AB"},
    {"NameEndsAtDel", "\027AB\177CD\n", "AB"},
    {"NameEndsAtControlByte", "\027AB\027CD\n", "AB"},
    {"NameRunsToEndOfText", "\027ABC", "ABC"},
    {"EmptyNameBeforeLineFeed", "\x17\n", ""},
    {"EmptyNameAtEnd", "\x17", ""},
    {"EmptyNameBeforeDelimiter", "\027e123\n", ""},
    {"OnlyDelimiters", "bee", std::nullopt},
    {"DelimitersThenLineFeed", "bee\n", std::nullopt},
    {"Empty", "", std::nullopt},
    {"PathCharactersKept", "\x17../x\n", "../x"},
    {"SlashesKept", "\x17/SUB//ABC\n", "/SUB//ABC"},
    {"PunctuationIsGraphic", "\x17!~{}#%\n", "!~{}#%"},
    {"OnlyFirstTokenCounts", "ABC\027DEF e\x17GHI\n", std::nullopt},
};
// clang-format on

class ScanMarker : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanMarker, FindsTheNameOfTheFirstToken)
{
    const ScanCase& c = GetParam();
    const auto got = scanMarker(c.chunk);
    // Must be fatal: going on after a mismatch could dereference an empty c.name below.
    ASSERT_EQ(got.has_value(), c.name.has_value());
    if (got) {
        EXPECT_EQ(std::string(*got), *c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ScanMarker, testing::ValuesIn(SCAN_CASES), label);

TEST(PendingPath, JoinsWithOneSlashAndNothingAltered)
{
    PendingDir dir;
    setPendingPath(dir, "/p/d");
    EXPECT_EQ(markerPath(dir, "ABC"), "/p/d/ABC");
    EXPECT_EQ(markerPath(dir, ""), "/p/d/");
    // The name's own leading slash follows the joining one, and ".." is not resolved.
    EXPECT_EQ(markerPath(dir, "/a/../b"), "/p/d//a/../b");
    // The longest name a chunk holds, after a pending directory as long
    // as a path may be.
    const std::string longName(CHUNK_MAX - 1, 'N');
    EXPECT_EQ(markerPath(dir, longName), "/p/d/" + longName);
    // One slash and PATH_MAX - 2 letters make PATH_MAX - 1 characters, which leaves room for the
    // terminating NUL.
    const std::string longDir = "/" + std::string(PATH_MAX - 2, 'D');
    // Sets the same dir again, so nothing of "/p/d" may remain in the result.
    setPendingPath(dir, longDir);
    EXPECT_EQ(markerPath(dir, longName), longDir + "/" + longName);
}

}  // namespace
