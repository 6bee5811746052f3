// The walk from the log's path to its file, over fixture trees: which
// directories it visits, in which order, and that it fails where open()
// fails, with the same error.

#include "cases.hpp"
#include "logpath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using cases::PrintTo;

// One entry of a fixture tree: a directory, a file, or a link whose
// target, when it begins with "@/", is made absolute in the tree.
struct Entry {
    char kind;  // 'd', 'f' or 'l'
    std::string name;
    std::string target;
};

struct WalkCase {
    const char* label;
    std::vector<Entry> tree;
    std::string path;  // beneath the tree
    std::vector<std::string>
        visited;  // beneath the tree, in order after those above it; "" the tree
    int err;      // what the walk and open() give
};

// logs/l0 -> l1 -> ... -> l<links-1> -> ack.log
std::vector<Entry> chainOf(int links)
{
    std::vector<Entry> tree = {{'d', "logs", ""}, {'f', "logs/ack.log", ""}};
    for (int i = 0; i < links; ++i) {
        const std::string next = i + 1 < links ? "l" + std::to_string(i + 1) : "ack.log";
        tree.push_back({'l', "logs/l" + std::to_string(i), next});
    }
    return tree;
}

const std::vector<WalkCase> CASES = {
    {"PlainFile", {{'d', "logs", ""}, {'f', "logs/ack.log", ""}}, "logs/ack.log", {"", "logs"}, 0},
    {"LinkAtThePath",
     {{'d', "logs", ""},
      {'d', "other", ""},
      {'f', "other/real.log", ""},
      {'l', "logs/ack.log", "../other/real.log"}},
     "logs/ack.log",
     {"", "logs", "other"},
     0},
    {"ChainOfTwoLinksRelativeThenAbsolute",
     {{'d', "logs", ""},
      {'d', "mid", ""},
      {'d', "else", ""},
      {'f', "else/real.log", ""},
      {'l', "logs/ack.log", "../mid/hop.log"},
      {'l', "mid/hop.log", "@/else/real.log"}},
     "logs/ack.log",
     {"", "logs", "mid", "else"},
     0},
    {"ChainOfTwoLinksAbsoluteThenRelative",
     {{'d', "logs", ""},
      {'d', "mid", ""},
      {'d', "else", ""},
      {'f', "else/real.log", ""},
      {'l', "logs/ack.log", "@/mid/hop.log"},
      {'l', "mid/hop.log", "../else/real.log"}},
     "logs/ack.log",
     {"", "logs", "mid", "else"},
     0},
    {"LogDirectoryThatIsALink",
     {{'d', "other", ""}, {'f', "other/ack.log", ""}, {'l', "logs", "other"}},
     "logs/ack.log",
     {"", "other"},
     0},
    // ".." after the linked directory goes up from where the link led
    // (deep), not back to the tree, which has no "final".
    {"LinkToALinkInsideALinkedDirectory",
     {{'d', "deep", ""},
      {'d', "deep/linked", ""},
      {'d', "deep/final", ""},
      {'f', "deep/final/real.log", ""},
      {'l', "logs", "@/deep/linked"},
      {'l', "deep/linked/ack.log", "hop.log"},
      {'l', "deep/linked/hop.log", "../final/real.log"}},
     "logs/ack.log",
     {"", "deep", "deep/linked", "deep/final"},
     0},
    {"DanglingLink",
     {{'d', "logs", ""}, {'l', "logs/ack.log", "../nowhere/real.log"}},
     "logs/ack.log",
     {"", "logs"},
     ENOENT},
    {"Loop",
     {{'d', "logs", ""}, {'l', "logs/ack.log", "loop.log"}, {'l', "logs/loop.log", "ack.log"}},
     "logs/ack.log",
     {"", "logs"},
     ELOOP},
    {"ChainAtTheKernelsLimit", chainOf(40), "logs/l0", {"", "logs"}, 0},
    {"ChainOneLinkBeyondIt", chainOf(41), "logs/l0", {"", "logs"}, ELOOP},
    {"FileOnTheWay",
     {{'d', "logs", ""}, {'f', "logs/ack.log", ""}},
     "logs/ack.log/x",
     {"", "logs"},
     ENOTDIR},
};

int collect(const char* dir, void* ctx)
{
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(dir);
    return 0;
}

// What open() of path gives: 0 or its error number.
int openError(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// A fixture tree in a temporary directory of its own.
class Tree : public testing::Test {
protected:
    std::string root;  // the fixture tree, by a path without links

    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/acksweep-logpath-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ << ": " << std::strerror(errno);
        root = std::filesystem::canonical(templ).string();
    }
    void TearDown() override
    {
        if (!HasFailure())
            std::filesystem::remove_all(root);
    }
    void make(const std::vector<Entry>& tree)
    {
        for (const Entry& e : tree) {
            const std::string path = root + "/" + e.name;
            const std::string target =
                e.target.starts_with("@/") ? root + e.target.substr(1) : e.target;
            int rc = -1;
            if (e.kind == 'd')
                rc = mkdir(path.c_str(), 0755);
            else if (e.kind == 'l')
                rc = symlink(target.c_str(), path.c_str());
            else if (const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                     fd >= 0)
                rc = close(fd);
            ASSERT_EQ(rc, 0) << path << ": " << std::strerror(errno);
        }
    }
};

class LogPath : public Tree, public testing::WithParamInterface<WalkCase> {};

// The directories a walk visited that lie in the tree, in order.
std::vector<std::string> inTree(const std::vector<std::string>& visited, const std::string& root)
{
    std::vector<std::string> in;
    for (const std::string& dir : visited) {
        if (dir == root || dir.starts_with(root + "/"))
            in.push_back(dir);
    }
    return in;
}

// Each row from an absolute path, then from a relative one, which begins
// where the process stands: above the tree, the absolute walk visits
// every directory from "/" down first.
TEST_P(LogPath, VisitsEveryDirectoryOnTheWayOnceFromTheTopAndFailsAsOpenDoes)
{
    const WalkCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(make(k.tree));
    std::vector<std::string> expected;
    for (std::string above = root; above != "/";) {
        above = std::filesystem::path(above).parent_path().string();
        expected.insert(expected.begin(), above);
    }
    const std::size_t aboveTree = expected.size();
    for (const std::string& dir : k.visited)
        expected.push_back(dir.empty() ? root : root + "/" + dir);
    const std::string path = root + "/" + k.path;
    EXPECT_EQ(openError(path), k.err) << "the row is wrong about the kernel";

    std::vector<std::string> visited;
    EXPECT_EQ(visitLogDirectories(path.c_str(), collect, &visited), k.err);
    EXPECT_EQ(visited, expected);

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr) << std::strerror(errno);
    ASSERT_EQ(chdir(root.c_str()), 0) << std::strerror(errno);
    visited.clear();
    EXPECT_EQ(visitLogDirectories(k.path.c_str(), collect, &visited), k.err);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(aboveTree));
    EXPECT_EQ(inTree(visited, root), expected) << "relative";
    ASSERT_EQ(chdir(cwd), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Walk, LogPath, testing::ValuesIn(CASES), label);

// A visit that fails ends the walk with its error: here the second of
// three.
TEST_F(Tree, AVisitThatFailsEndsTheWalkWithItsError)
{
    ASSERT_NO_FATAL_FAILURE(make({{'d', "logs", ""},
                                  {'d', "mid", ""},
                                  {'d', "else", ""},
                                  {'f', "else/real.log", ""},
                                  {'l', "logs/ack.log", "../mid/hop.log"},
                                  {'l', "mid/hop.log", "../else/real.log"}}));
    int calls = 0;
    const auto failSecond = [](const char* /*dir*/, void* ctx) {
        return ++*static_cast<int*>(ctx) == 2 ? EIO : 0;
    };
    EXPECT_EQ(visitLogDirectories((root + "/logs/ack.log").c_str(), failSecond, &calls), EIO);
    EXPECT_EQ(calls, 2);
}

// Every name the look-up reads: the directory it is read in, beneath the
// tree ("" the tree itself), what it met there ('d' a directory on the
// way, 'l' a link, 'f' the file, 'n' nothing to go on with) and the name.
struct WayCase {
    const char* label;
    std::vector<Entry> tree;
    std::string path;
    std::vector<std::string> told;  // "<dir> <met> <name>", in order
    int err;
};

const std::vector<WayCase> WAYS = {
    {"PlainFile",
     {{'d', "logs", ""}, {'f', "logs/ack.log", ""}},
     "logs/ack.log",
     {" d logs", "logs f ack.log"},
     0},
    {"DotAndDotDot",
     {{'d', "logs", ""}, {'f', "logs/ack.log", ""}},
     "logs/./../logs/ack.log",
     {" d logs", "logs d .", "logs d ..", " d logs", "logs f ack.log"},
     0},
    {"LinkAtThePath",
     {{'d', "logs", ""},
      {'d', "other", ""},
      {'f', "other/real.log", ""},
      {'l', "logs/ack.log", "../other/real.log"}},
     "logs/ack.log",
     {" d logs", "logs l ack.log", "logs d ..", " d other", "other f real.log"},
     0},
    {"LogDirectoryThatIsALink",
     {{'d', "other", ""}, {'f', "other/ack.log", ""}, {'l', "logs", "other"}},
     "logs/ack.log",
     {" l logs", " d other", "other f ack.log"},
     0},
    {"DirectoryNotThereYet",
     {{'d', "logs", ""}},
     "logs/new/ack.log",
     {" d logs", "logs n new"},
     ENOENT},
    {"DanglingLink",
     {{'d', "logs", ""}, {'l', "logs/ack.log", "../nowhere/real.log"}},
     "logs/ack.log",
     {" d logs", "logs l ack.log", "logs d ..", " n nowhere"},
     ENOENT},
    {"FileOnTheWay",
     {{'d', "logs", ""}, {'f', "logs/ack.log", ""}},
     "logs/ack.log/x",
     {" d logs", "logs n ack.log"},
     ENOTDIR},
};

struct Told {
    std::string root;
    std::vector<std::string> visits;
};

int collectWay(const char* dir, std::string_view name, Met met, void* ctx)
{
    auto& t = *static_cast<Told*>(ctx);
    const std::string d = dir;
    if (d != t.root && !d.starts_with(t.root + "/"))
        return 0;  // on the way to the tree
    const char kind = met == Met::Directory ? 'd'
                      : met == Met::Link    ? 'l'
                      : met == Met::File    ? 'f'
                                            : 'n';
    t.visits.push_back(d.substr(std::min(d.size(), t.root.size() + 1)) + " " + kind + " " +
                       std::string(name));
    return 0;
}

class Way : public Tree, public testing::WithParamInterface<WayCase> {};

TEST_P(Way, TellsEveryDirectoryInWhichTheLookUpReadsANameAndWhatItMetThere)
{
    const WayCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(make(k.tree));
    const std::string path = root + "/" + k.path;
    EXPECT_EQ(openError(path), k.err) << "the row is wrong about the kernel";
    Told t{root, {}};
    EXPECT_EQ(walkLogPath(path.c_str(), collectWay, &t), k.err);
    EXPECT_EQ(t.visits, k.told);
}

INSTANTIATE_TEST_SUITE_P(Walk, Way, testing::ValuesIn(WAYS), label);

}  // namespace
