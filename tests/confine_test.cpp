// The confinement, proven from outside: a preloaded library plays a bug
// after the run is confined (see bugplay.cpp), and the kernel must refuse
// it, while the same bug in a build without the confinement does harm.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace sandbox;

namespace {

using cases::PrintTo;

// Files outside the run's reach, beside the sandbox tree (so beneath
// neither the pending directory's parent nor the log's directory), and a
// TCP listener on the loopback.
class Confined : public TreeTest {
protected:
    void SetUp() override
    {
        TreeTest::SetUp();
        std::string dir = std::filesystem::path(ROOT).parent_path() / "ackSweep-beyond-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
        beyond = dir;
        ASSERT_NO_FATAL_FAILURE(writeFile(beyond + "/victim", "victim\n"));
        ASSERT_NO_FATAL_FAILURE(writeFile(beyond + "/written", "before\n"));
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        ASSERT_TRUE(listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
                    listen(listener, 4) == 0 &&
                    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0)
            << std::strerror(errno);
        port = ntohs(at.sin_port);
    }
    void TearDown() override
    {
        close(listener);
        std::filesystem::remove_all(beyond);
        TreeTest::TearDown();
    }

    // A run of bin with the bug library preloaded.
    Options withBugs(const std::string& bin) const
    {
        Options o;
        o.bin = bin;
        o.env = {"LD_PRELOAD=" BUGPLAY_LIB, "BUGPLAY_BEYOND=" + beyond,
                 "BUGPLAY_PORT=" + std::to_string(port),
                 // The sanitizers' runtime need not come first for the test.
                 "ASAN_OPTIONS=verify_asan_link_order=0"};
        return o;
    }

    bool connected() const
    {
        pollfd p{listener, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    std::string beyond;
    int listener = -1;
    int port = 0;
};

struct BugCase {
    const char* name;    // the pending file whose removal plays the bug
    const char* reason;  // what the confined run's record says
};

// Landlock refuses the two on files (EACCES), seccomp the other two
// (EPERM) before Landlock would.
const BugCase BUGCASES[] = {
    {"UNLINK", "Permission denied"},
    {"WRITE", "Permission denied"},
    {"EXEC", "Operation not permitted"},
    {"CONNECT", "Operation not permitted"},
};

void PrintTo(const BugCase& c, std::ostream* os)
{
    *os << c.name;
}

class Bug : public Confined, public testing::WithParamInterface<BugCase> {};

// Confined: refused, nothing outside changed, and the run goes on as after
// any failed removal.  Without the confinement the same bug does harm,
// which shows that the test can see it.
TEST_P(Bug, IsRefusedWhenConfinedAndDoesHarmWhenNot)
{
    const BugCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(writeFile(pend(c.name), "pending\n"));
    const std::string input = std::string("\027") + c.name + "\nafter\n";
    const Result r = runSweep(input, withBugs(SANDBOX_BIN));
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.log, "\027" + std::string(c.name) + "\n" + located(pend(c.name)) +
                         notRemoved(pend(c.name), c.reason) + "after\n");
    EXPECT_EQ(readFile(beyond + "/victim"), "victim\n");
    EXPECT_EQ(readFile(beyond + "/written"), "before\n");
    EXPECT_FALSE(exists(beyond + "/executed"));
    EXPECT_FALSE(connected());
    EXPECT_TRUE(exists(pend(c.name)));

    ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    const Result harm = runSweep(input, withBugs(UNCONFINED_BIN));
    EXPECT_EQ(exitCode(harm.status), 0);
    const std::string name = c.name;
    if (name == "UNLINK") {
        EXPECT_FALSE(exists(beyond + "/victim"));
    } else if (name == "WRITE") {
        EXPECT_EQ(readFile(beyond + "/written"), "before\nharm\n");
    } else if (name == "EXEC") {
        EXPECT_EQ(readFile(beyond + "/executed"), "harm\n");
    } else {
        EXPECT_TRUE(connected());
    }
}

INSTANTIATE_TEST_SUITE_P(Plays, Bug, testing::ValuesIn(BUGCASES),
                         [](const auto& info) { return std::string(info.param.name); });

// What an operator can check while a run waits for input: no new
// privileges, and one filter more than its parent has.
TEST_F(Confined, StatusShowsNoNewPrivilegesAndTheFilter)
{
    const int filters = std::stoi(statusField(getpid(), "Seccomp_filters"));
    for (const std::string bin : {SANDBOX_BIN, UNCONFINED_BIN}) {
        Options o;
        o.bin = bin;
        Child c = start(o);
        send(c, "line\n");
        ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "line\n" && sleeping(c.pid); }));
        const bool confined = bin == SANDBOX_BIN;
        EXPECT_EQ(statusField(c.pid, "Seccomp_filters"),
                  std::to_string(filters + (confined ? 1 : 0)))
            << bin;
        if (confined) {
            EXPECT_EQ(statusField(c.pid, "NoNewPrivs"), "1");
            EXPECT_EQ(statusField(c.pid, "Seccomp"), "2");
        }
        EXPECT_EQ(exitCode(finishWithin(c, HARNESSSECONDS)), 0);
        close(c.out);
        ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    }
}

// A pending directory whose parent is missing at start is confined to
// its nearest ancestor that exists: the tree made during the run is
// reached, and the run is confined all the same.
TEST_F(Confined, PendingDirectoryWithoutItsParentAtStartIsReachedWhenMade)
{
    const std::string longPend = LONGPEND_DIR;
    Options o = withBugs(LONGPEND_BIN);
    Child c = start(o);
    send(c, "start\n");
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "start\n" && sleeping(c.pid); }));
    std::filesystem::create_directories(longPend);
    for (const char* name : {"A", "UNLINK"})
        ASSERT_NO_FATAL_FAILURE(writeFile(longPend + "/" + name, "pending\n"));
    send(c, "\027A\n\027UNLINK\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESSSECONDS)), 0);
    close(c.out);
    EXPECT_EQ(logOf(c), "start\n\027A\n" + located(longPend + "/A") + "\027UNLINK\n" +
                            located(longPend + "/UNLINK") +
                            notRemoved(longPend + "/UNLINK", "Permission denied"));
    EXPECT_FALSE(exists(longPend + "/A"));
    EXPECT_EQ(readFile(beyond + "/victim"), "victim\n");
}

// A log that is a link to a file in another directory: a rotation there
// (the file renamed away) makes the run create the file anew through the
// link, in that directory, which the confinement grants as it grants the
// log's own.
TEST_F(Confined, LogThatIsALinkIsOpenedAnewInItsTargetsDirectory)
{
    const std::string target = OUTSIDE + "/real.log";
    ASSERT_EQ(symlink(target.c_str(), ACKLOG.c_str()), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(writeFile(target, ""));
    const int err = open((IODIR + "/stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Options o;
    o.err = err;
    Child c = start(o);
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(target) == "one\n"; }));
    ASSERT_EQ(rename(target.c_str(), (OUTSIDE + "/real.log.1").c_str()), 0);
    send(c, "two\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESSSECONDS)), 0);
    close(c.out);
    lseek(err, 0, SEEK_SET);
    EXPECT_EQ(readRest(err), "") << "the reopen was refused";
    close(err);
    EXPECT_EQ(readFile(OUTSIDE + "/real.log.1"), "one\n");
    EXPECT_EQ(readFile(target), "two\n");
}

// The log's directory changed under a run: the path is followed as it is
// without the confinement, into whatever file it names now.
struct LogDirCase {
    const char* label;
    void (*change)();
    std::string newLog;  // the file the log's path leads to afterwards
};

const std::string OTHERDIR = ROOT + "/other";

const LogDirCase LOGDIRCASES[] = {
    {"RemovedAndMadeAgain",
     [] {
         std::filesystem::remove_all(LOGDIR);
         std::filesystem::create_directory(LOGDIR);
     },
     ACKLOG},
    {"RenamedAwayAndMadeAgain",
     [] {
         std::filesystem::rename(LOGDIR, ROOT + "/logs.1");
         std::filesystem::create_directory(LOGDIR);
     },
     ACKLOG},
    {"PathMadeALinkIntoANewDirectoryBesideIt",
     [] {
         std::filesystem::create_directory(OTHERDIR);
         std::filesystem::remove(ACKLOG);
         std::filesystem::create_symlink("../other/new.log", ACKLOG);
     },
     OTHERDIR + "/new.log"},
};

class LogDir : public TreeTest, public testing::WithParamInterface<std::tuple<LogDirCase, bool>> {};

TEST_P(LogDir, ChangedDuringTheRunIsFollowedConfinedOrNot)
{
    const LogDirCase& k = std::get<0>(GetParam());
    const bool confined = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(writeFile(pend("A"), "pending\n"));
    const int err = open((IODIR + "/stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Options o;
    o.bin = confined ? SANDBOX_BIN : UNCONFINED_BIN;
    o.err = err;
    Child c = start(o);
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "one\n" && sleeping(c.pid); }));
    k.change();
    send(c, "two\n\027A\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESSSECONDS)), 0);
    close(c.out);
    lseek(err, 0, SEEK_SET);
    EXPECT_EQ(readRest(err), "") << "the reopen was refused";
    close(err);
    EXPECT_EQ(withStampsNamed(readFile(k.newLog), c.started, std::time(nullptr)),
              "two\n\027A\n" + located(pend("A")));
    EXPECT_FALSE(exists(pend("A")));
}

INSTANTIATE_TEST_SUITE_P(Log, LogDir,
                         testing::Combine(testing::ValuesIn(LOGDIRCASES), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_Confined" : "_Unconfined");
                         });

}  // namespace
