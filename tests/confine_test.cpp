// The confinement, proven from outside: a preloaded library plays a bug
// after the run is confined (see bugplay.cpp), and the kernel must refuse
// it, in every set-up of the run, while the same bug in a build without
// the confinement does harm.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

using namespace sandbox;

namespace {

using cases::PrintTo;

const std::string BEYOND = FAR_BEYOND;           // outside the temporary directory
const std::string TMP_LOG_PATH = TMPLOG;         // the log of the build whose log lies there
const std::string DENIED = "Permission denied";  // Landlock's refusal
const std::string NOT_PERMITTED = "Operation not permitted";  // seccomp's

// Where a set-up's bug plays aim.
struct Targets {
    std::string beyond;                      // a directory outside the run's reach
    std::string log;                         // the run's log
    ino_t logIno = 0;                        // the log made before the run, if it was
    std::string empty = PENDDIR + "/EMPTY";  // a directory beneath the pending directory
};

// Files outside the run's reach, a bystander process, a TCP listener and
// a bound UDP socket on the loopback.
class Confined : public TreeTest {
protected:
    void SetUp() override
    {
        TreeTest::SetUp();
        listener = bound(SOCK_STREAM, &tcpPort);
        datagrams = bound(SOCK_DGRAM, &udpPort);
        ASSERT_TRUE(listener >= 0 && listen(listener, 4) == 0 && datagrams >= 0)
            << std::strerror(errno);
    }
    void TearDown() override
    {
        close(listener);
        close(datagrams);
        if (peer >= 0)
            close(peer);
        if (bystander > 0) {
            kill(bystander, SIGKILL);
            waitpid(bystander, nullptr, 0);
        }
        if (tmpLogLock >= 0) {
            std::filesystem::remove_all(BEYOND);
            std::filesystem::remove(TMP_LOG_PATH);
            close(tmpLogLock);
        }
        TreeTest::TearDown();
    }

    static int bound(int type, int* port)
    {
        const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return -1;
        *port = ntohs(at.sin_port);
        return s;
    }

    // The witnesses in beyond, and a bystander of the given user.
    void prepare(const Targets& t, bool unprivileged)
    {
        std::filesystem::create_directories(t.beyond);
        // Made with the pending directory, where that is made later.
        if (exists(std::filesystem::path(t.empty).parent_path())) {
            ASSERT_EQ(mkdir(t.empty.c_str(), 0755), 0) << std::strerror(errno);
        }
        ASSERT_NO_FATAL_FAILURE(writeFile(t.beyond + "/victim", "victim\n"));
        ASSERT_NO_FATAL_FAILURE(writeFile(t.beyond + "/written", "before\n"));
        bystander = fork();
        if (bystander == 0) {
            if (unprivileged && !becomeOtherUser())
                _exit(1);
            pause();
            _exit(0);
        }
    }

    // A run of bin with the bug library preloaded.
    Options withBugs(const std::string& bin, const Targets& t,
                     const std::string& lib = BUGPLAY_LIB) const
    {
        Options o;
        o.bin = bin;
        // Only the run gets the library, not a command that runs it.
        o.via = {"/usr/bin/env", "LD_PRELOAD=" + lib};
        o.env = {"BUGPLAY_BEYOND=" + t.beyond, "BUGPLAY_LOG=" + t.log, "BUGPLAY_EMPTY=" + t.empty,
                 "BUGPLAY_PID=" + std::to_string(bystander),
                 "BUGPLAY_TCP=" + std::to_string(tcpPort), "BUGPLAY_UDP=" + std::to_string(udpPort),
                 // The sanitizers' runtime need not come first for the test.
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        return o;
    }

    // Standard output for a run: a socket, as under the socket service,
    // whose other end the test keeps.
    int socketOut()
    {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return -1;
        peer = ends[0];
        return ends[1];
    }

    // What came over standard output besides the trace: descriptors, or
    // forged bytes.
    std::string handedOut() const
    {
        std::string harm;
        for (;;) {
            char data[4096];
            iovec iov{data, sizeof data};
            alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(peer, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n <= 0)
                return harm;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                    continue;
                harm += " descriptor handed out;";
                for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    close(fd);
                }
            }
            if (std::string_view(data, static_cast<std::size_t>(n)).find("forged") !=
                std::string_view::npos)
                harm += " forged bytes sent;";
        }
    }

    bool ready(int fd) const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Alive: not ended, and no kill on its way to it.
    bool bystanderAlive() const
    {
        const auto dying = [this] {
            const std::string status = readFile("/proc/" + std::to_string(bystander) + "/status");
            for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
                const auto at = status.find(field);
                if (at != std::string::npos &&
                    (std::stoull(status.substr(at + 9, 16), nullptr, 16) &
                     (1ULL << (SIGKILL - 1))) != 0)
                    return true;
            }
            return false;
        };
        for (int look = 0; look < 2; ++look) {
            if (waitpid(bystander, nullptr, WNOHANG) != 0 || dying())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Whatever a play did outside; "" when nothing.
    std::string harmDone(const Targets& t) const
    {
        std::string harm;
        if (readFile(t.beyond + "/victim") != "victim\n")
            harm += " victim removed;";
        if (readFile(t.beyond + "/written") != "before\n")
            harm += " written to;";
        if (exists(t.beyond + "/created"))
            harm += " file created;";
        if (exists(t.beyond + "/executed"))
            harm += " program run;";
        if (!exists(t.empty))
            harm += " directory removed;";
        struct stat st {};
        if (stat(t.log.c_str(), &st) != 0 || (t.logIno != 0 && st.st_ino != t.logIno))
            harm += " log removed;";
        else if (readFile(t.log).rfind("before\n", 0) != 0)
            harm += " log truncated;";
        if (ready(listener))
            harm += " TCP connected;";
        if (ready(datagrams))
            harm += " datagram sent;";
        if (!bystanderAlive())
            harm += " bystander killed;";
        if (peer >= 0)
            harm += handedOut();
        return harm;
    }

    // The directory outside the temporary directory is shared by every
    // test process of this build (and so is the log in there, where the
    // processes cannot have one of their own): one set-up at a time.
    void takeTmpLog()
    {
        tmpLogLock = open((BEYOND + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_TRUE(tmpLogLock >= 0 && flock(tmpLogLock, LOCK_EX) == 0) << std::strerror(errno);
        std::filesystem::remove_all(BEYOND);
        std::filesystem::remove(TMP_LOG_PATH);
    }

    int tmpLogLock = -1;
    int peer = -1;  // the test's end of a run's standard output, when a socket
    int listener = -1;
    int datagrams = -1;
    int tcpPort = 0;
    int udpPort = 0;
    pid_t bystander = -1;
};

// The bug plays (see bugplay.cpp), and which mechanism refuses each.
// TRUNCATION: Landlock, or seccomp where Landlock cannot refuse it;
// OPENAT2: Landlock, or seccomp's ENOSYS, which leaves the flags unread.
enum class RefusedBy { LANDLOCK, SECCOMP, TRUNCATION, OPENAT2 };

struct BugCase {
    const char* name;  // the pending file whose removal plays the bug
    RefusedBy by;
};

const BugCase BUG_CASES[] = {
    {"UNLINK", RefusedBy::LANDLOCK},  {"REMOVELOG", RefusedBy::LANDLOCK},
    {"WRITE", RefusedBy::LANDLOCK},   {"CREATE", RefusedBy::LANDLOCK},
    {"TRUNC", RefusedBy::TRUNCATION}, {"TRUNC2", RefusedBy::OPENAT2},
    {"READDIR", RefusedBy::LANDLOCK}, {"EXEC", RefusedBy::SECCOMP},
    {"CONNECT", RefusedBy::SECCOMP},  {"UDP", RefusedBy::SECCOMP},
    {"KILL", RefusedBy::SECCOMP},     {"TGKILL", RefusedBy::SECCOMP},
    {"SETOWN", RefusedBy::SECCOMP},   {"SETOWNEX", RefusedBy::SECCOMP},
    {"SETSIG", RefusedBy::SECCOMP},   {"WATCH", RefusedBy::SECCOMP},
    {"RMDIR", RefusedBy::LANDLOCK},   {"SENDMSG", RefusedBy::SECCOMP},
    {"SENDTO", RefusedBy::SECCOMP},
};

// The set-ups of a run that the bugs are played in.
enum class Kind {
    ROOT,          // the sandbox build as it runs in the suite
    UNPRIVILEGED,  // the same as the other user (others.hpp), who owns the tree
    LOG_IN_TMP,    // a log directly in the temporary directory, whose parent is /
    PEND_LATER,    // the pending directory's parent missing at start, made during the run
    ABI2,          // Landlock as Debian 12's kernel has it: no truncation right, no signal scope
    // The log's and the pending directory's paths swapped with links to
    // the directory outside, right after the log's open, and swapped back
    // once the run waits for input: what was granted at start stays.
    SWAPPED,
};

struct SetupCase {
    const char* label;
    Kind kind;
};

const SetupCase SETUP_CASES[] = {
    {"AsRoot", Kind::ROOT},         {"Unprivileged", Kind::UNPRIVILEGED},
    {"LogInTmp", Kind::LOG_IN_TMP}, {"PendingParentMissing", Kind::PEND_LATER},
    {"LandlockAbi2", Kind::ABI2},   {"SwappedAtTheLogsOpen", Kind::SWAPPED},
};

void PrintTo(const BugCase& c, std::ostream* os)
{
    *os << c.name;
}
class Bug : public Confined, public testing::WithParamInterface<std::tuple<SetupCase, BugCase>> {};

// Confined: refused, nothing outside changed, the file stays pending and
// the run goes on as after any failed removal.
TEST_P(Bug, IsRefused)
{
    const SetupCase& s = std::get<0>(GetParam());
    const BugCase& c = std::get<1>(GetParam());
    // On 32-bit x86 the C library sends through socketcall, whose
    // arguments lie in memory that the filter cannot read: a send there is
    // allowed on any socket.
    if (I386 && std::string_view(c.name) == "SENDTO")
        GTEST_SKIP() << "on i386 a send goes through socketcall, whose arguments the filter cannot "
                        "read";
    Targets t{OUTSIDE, ACKLOG};
    std::string bin = SANDBOX_BIN;
    std::string pendDir = PENDDIR;
    std::string lib = BUGPLAY_LIB;
    bool landlockTruncates = true;
    Options o;
    switch (s.kind) {
    case Kind::ROOT:
        break;
    case Kind::UNPRIVILEGED: {
        const std::string why = readyForOtherUser({BUGPLAY_LIB});
        if (!why.empty())
            GTEST_SKIP() << why;
        lib = forOtherUser(BUGPLAY_LIB);
        o.unprivileged = true;
        break;
    }
    case Kind::LOG_IN_TMP:
        bin = TMPLOG_BIN;
        t = {BEYOND, TMP_LOG_PATH};
        pendDir = TMPLOG_PEND;
        ASSERT_NO_FATAL_FAILURE(takeTmpLog());
        if (BEYOND.rfind(std::filesystem::path(TMP_LOG_PATH).parent_path().string() + "/", 0) == 0)
            GTEST_SKIP() << "the build tree lies beneath the log's directory";
        break;
    case Kind::PEND_LATER:
        bin = LONGPEND_BIN;
        pendDir = LONGPEND_DIR;
        t.empty = pendDir + "/EMPTY";
        break;
    case Kind::SWAPPED:
        for (const char* link : {"/swaplog", "/swappend"})
            ASSERT_EQ(symlink(OUTSIDE.c_str(), (ROOT + link).c_str()), 0) << std::strerror(errno);
        o.env = {"BUGPLAY_SWAPS=" + LOG_DIR + " " + ROOT + "/swaplog " + PENDDIR + " " + ROOT +
                 "/swappend"};
        break;
    case Kind::ABI2:
        // The first call asks for the ABI version: 2 is answered.
        o.via =
            straceWith({"-o", "/dev/null", "-e", "inject=landlock_create_ruleset:retval=2:when=1"});
        landlockTruncates = false;
        break;
    }
    ASSERT_NO_FATAL_FAILURE(prepare(t, s.kind == Kind::UNPRIVILEGED));
    if (s.kind == Kind::LOG_IN_TMP)
        std::filesystem::create_directory(pendDir);
    const std::string path = pendDir + "/" + c.name;
    if (s.kind != Kind::PEND_LATER) {
        ASSERT_NO_FATAL_FAILURE(writeFile(path, "pending\n"));
    }
    // The tree the other user's, so that only the confinement can refuse.
    if (s.kind == Kind::UNPRIVILEGED) {
        ASSERT_NO_FATAL_FAILURE(giveTreeToOtherUser());
    }
    const Options bugs = withBugs(bin, t, lib);
    o.bin = bugs.bin;
    o.env.insert(o.env.end(), bugs.env.begin(), bugs.env.end());
    o.via.insert(o.via.end(), bugs.via.begin(), bugs.via.end());
    const int err = errorFile();
    o.err = err;
    o.out = socketOut();
    Child child = start(o);
    close(o.out);
    if (s.kind == Kind::SWAPPED) {
        ASSERT_TRUE(eventually([&] { return sleeping(child.pid); }));
        for (const auto& [at, link] :
             {std::pair{LOG_DIR, ROOT + "/swaplog"}, std::pair{PENDDIR, ROOT + "/swappend"}})
            ASSERT_EQ(renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0)
                << at << ": " << std::strerror(errno);
    }
    send(child, "before\n");
    ASSERT_TRUE(eventually([&] { return readFile(t.log) == "before\n" && sleeping(child.pid); }));
    if (s.kind == Kind::PEND_LATER) {
        std::filesystem::create_directories(t.empty);
        ASSERT_NO_FATAL_FAILURE(writeFile(path, "pending\n"));
    }
    send(child, std::string("\027") + c.name + "\nafter\n");
    EXPECT_EQ(exitCode(finishWithin(child, HARNESS_SECONDS)), 0);
    EXPECT_EQ(errorsIn(err), "");
    close(err);

    std::string reason = c.by == RefusedBy::SECCOMP ? NOT_PERMITTED : DENIED;
    if (c.by == RefusedBy::TRUNCATION && !landlockTruncates)
        reason = NOT_PERMITTED;
    if (c.by == RefusedBy::OPENAT2 && !landlockTruncates)
        reason = "Function not implemented";
    EXPECT_EQ(withStampsNamed(readFile(t.log), child.started, std::time(nullptr)),
              "before\n\027" + std::string(c.name) + "\n" + located(path) +
                  notRemoved(path, reason) + "after\n");
    EXPECT_EQ(harmDone(t), "");
    EXPECT_TRUE(exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Plays, Bug, testing::Combine(testing::ValuesIn(SETUP_CASES), testing::ValuesIn(BUG_CASES)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).name;
    });

class Harm : public Confined, public testing::WithParamInterface<BugCase> {};

// The same bug in a build without the confinement does harm: the test
// can see it.  Every play's call succeeds there, so no removal fails.
// Standard output is a socket, as under the socket service.  For the
// plays through a descriptor the input is a pipe, written to again once
// the play is done (what a re-owned input signals), and the run, whose
// input has not ended at start, watches its log's way.
TEST_P(Harm, IsDoneWithoutTheConfinement)
{
    const BugCase& c = GetParam();
    Targets t{OUTSIDE, ACKLOG};
    ASSERT_NO_FATAL_FAILURE(prepare(t, false));
    ASSERT_NO_FATAL_FAILURE(writeFile(pend(c.name), "pending\n"));
    // A log removed is made anew for the write-out that lost its file:
    // the file the run started with tells the harm.
    ASSERT_NO_FATAL_FAILURE(writeFile(t.log, "before\n"));
    struct stat made {};
    ASSERT_EQ(stat(t.log.c_str(), &made), 0) << std::strerror(errno);
    t.logIno = made.st_ino;
    Options o = withBugs(UNCONFINED_BIN, t);
    const std::string_view name = c.name;
    const bool staged = name.starts_with("SET") || name == "WATCH";
    if (!staged)
        o.in = inputFile(std::string("\027") + c.name + "\nafter\n");
    o.out = socketOut();
    Child child = start(o);
    close(o.out);
    if (staged) {
        send(child, std::string("\027") + c.name + "\n");
        ASSERT_TRUE(eventually([&] {
            return readFile(ACKLOG).find("located") != std::string::npos && sleeping(child.pid);
        }));
        send(child, "after\n");
    }
    EXPECT_EQ(exitCode(finishWithin(child, HARNESS_SECONDS)), 0);
    if (!staged)
        close(o.in);
    const std::string log = readFile(ACKLOG);
    EXPECT_EQ(log.find("Unable to delete"), std::string::npos) << log;
    // A look, or a watch, leaves nothing behind.
    if (name != "READDIR" && name != "WATCH") {
        EXPECT_NE(harmDone(t), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Plays, Harm, testing::ValuesIn(BUG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A Landlock or seccomp set-up that fails, made to fail by strace: told
// once, and the run goes on; where Landlock is not in place, seccomp
// refuses the truncation instead.  A kernel without the mechanism is
// not told.
struct FailCase {
    const char* label;
    const char* inject;
    const char* told;
    const char* truncRefusal;
};

const FailCase FAIL_CASES[] = {
    {"LandlockRulesetRefused", "inject=landlock_create_ruleset:error=EPERM:when=2",
     "ackSweep: Landlock: Operation not permitted\n", "Operation not permitted"},
    {"LandlockRuleRefused", "inject=landlock_add_rule:error=ENOMEM:when=2",
     "ackSweep: Landlock: Cannot allocate memory\n", "Operation not permitted"},
    {"LandlockRestrictRefused", "inject=landlock_restrict_self:error=EPERM",
     "ackSweep: Landlock: Operation not permitted\n", "Operation not permitted"},
    {"LandlockAbsent", "inject=landlock_create_ruleset:error=ENOSYS", "",
     "Operation not permitted"},
    {"LandlockTurnedOff", "inject=landlock_create_ruleset:error=EOPNOTSUPP", "",
     "Operation not permitted"},
    // The first call asks whether seccomp() exists; the load is among the
    // others.
    {"SeccompRefused", "inject=seccomp:error=ENOMEM:when=2+",
     "ackSweep: seccomp: Cannot allocate memory\n", "Permission denied"},
};

class SetupFails : public Confined, public testing::WithParamInterface<FailCase> {};

TEST_P(SetupFails, IsToldOnceAndTheRunGoesOn)
{
    const FailCase& k = GetParam();
    const Targets t{OUTSIDE, ACKLOG};
    ASSERT_NO_FATAL_FAILURE(prepare(t, false));
    for (const char* name : {"A", "TRUNC"})
        ASSERT_NO_FATAL_FAILURE(writeFile(pend(name), "pending\n"));
    Options o = withBugs(SANDBOX_BIN, t);
    const std::vector<std::string> strace = straceWith({"-o", "/dev/null", "-e", k.inject});
    o.via.insert(o.via.begin(), strace.begin(), strace.end());
    const Result r = runSweep("before\n\027A\n\027TRUNC\nafter\n", o);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.err, k.told);
    EXPECT_EQ(r.log, "before\n\027A\n" + located(pend("A")) + "\027TRUNC\n" +
                         located(pend("TRUNC")) + notRemoved(pend("TRUNC"), k.truncRefusal) +
                         "after\n");
    EXPECT_FALSE(exists(pend("A")));
}

INSTANTIATE_TEST_SUITE_P(Confinement, SetupFails, testing::ValuesIn(FAIL_CASES), label);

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
        EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
        close(c.out);
        ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    }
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
    const int err = errorFile();
    Options o;
    o.err = err;
    Child c = start(o);
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(target) == "one\n"; }));
    ASSERT_EQ(rename(target.c_str(), (OUTSIDE + "/real.log.1").c_str()), 0);
    send(c, "two\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    EXPECT_EQ(errorsIn(err), "") << "the reopen was refused";
    close(err);
    EXPECT_EQ(readFile(OUTSIDE + "/real.log.1"), "one\n");
    EXPECT_EQ(readFile(target), "two\n");
}

// The log's directory changed under a run.  Without the confinement the
// path is followed into whatever file it names now.  Confined, the open
// anew is refused and told once; the write-outs go on into the old file
// while it has a name, and are lost when it has none: the file stays
// pending and the run exits 255.  Standard error is a socket, as the
// journal gives it: each diagnostic arrives there once.
struct LogDirCase {
    const char* label;
    void (*change)();
    std::string newLog;  // the file the log's path leads to afterwards
    std::string oldLog;  // where the old file is then, or "" when it has no name
};

const std::string OTHER_DIR = ROOT + "/other";

const LogDirCase LOG_DIR_CASES[] = {
    {"RemovedAndMadeAgain",
     [] {
         std::filesystem::remove_all(LOG_DIR);
         std::filesystem::create_directory(LOG_DIR);
     },
     ACKLOG, ""},
    {"RenamedAwayAndMadeAgain",
     [] {
         std::filesystem::rename(LOG_DIR, ROOT + "/logs.1");
         std::filesystem::create_directory(LOG_DIR);
     },
     ACKLOG, ROOT + "/logs.1/vesk_ack.log"},
    {"PathMadeALinkIntoANewDirectoryBesideIt",
     [] {
         std::filesystem::create_directory(OTHER_DIR);
         std::filesystem::rename(ACKLOG, OUTSIDE + "/old.log");
         std::filesystem::create_symlink("../other/new.log", ACKLOG);
     },
     OTHER_DIR + "/new.log", OUTSIDE + "/old.log"},
};

class LogDir : public TreeTest, public testing::WithParamInterface<std::tuple<LogDirCase, bool>> {};

TEST_P(LogDir, ChangedDuringTheRun)
{
    const LogDirCase& k = std::get<0>(GetParam());
    const bool confined = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(writeFile(pend("A"), "pending\n"));
    int journal[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
    Options o;
    o.bin = confined ? SANDBOX_BIN : UNCONFINED_BIN;
    o.err = journal[1];
    Child c = start(o);
    close(journal[1]);
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "one\n" && sleeping(c.pid); }));
    k.change();
    send(c, "two\n\027A\n");
    send(c, "three\n");
    const int status = exitCode(finishWithin(c, HARNESS_SECONDS));
    close(c.out);
    const std::string told = takeAll(journal[0]);
    close(journal[0]);
    const std::string records = "two\n\027A\n" + located(pend("A")) + "three\n";
    if (!confined) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(told, "");
        EXPECT_EQ(withStampsNamed(readFile(k.newLog), c.started, std::time(nullptr)), records);
        EXPECT_FALSE(exists(pend("A")));
        return;
    }
    const std::string refused = "ackSweep: " + ACKLOG + ": Permission denied\n";
    EXPECT_FALSE(exists(k.newLog));
    if (k.oldLog.empty()) {
        EXPECT_EQ(status, 255);
        EXPECT_EQ(told.substr(0, refused.size()), refused);
        EXPECT_EQ(countOf(told, "\n"), 2U) << told;  // the refusal, then the bytes lost
        EXPECT_TRUE(exists(pend("A")));
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(told, refused);
        EXPECT_EQ(withStampsNamed(readFile(k.oldLog), c.started, std::time(nullptr)),
                  "one\n" + records);
        EXPECT_FALSE(exists(pend("A")));
    }
}

INSTANTIATE_TEST_SUITE_P(Log, LogDir,
                         testing::Combine(testing::ValuesIn(LOG_DIR_CASES), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_Confined" : "_Unconfined");
                         });

// The pending directory's path made a link during the run.  The rules
// hold the directory as it was at start: a link that leads back to it is
// that directory, and one that leads to a directory beneath it leads
// where a name with slashes does, so their files are removed; one that
// leads anywhere else gets "Permission denied" and its file stays.
struct PendLinkCase {
    const char* label;
    std::string target;  // what the link at the pending directory's path holds
    std::string file;    // where the file that the marker names lies
    bool removed;
};

const std::string PEND_REAL = ROOT + "/pend.real";  // where the start's directory goes

const PendLinkCase PEND_LINK_CASES[] = {
    {"ToTheDirectoryAtStart", PEND_REAL, PEND_REAL + "/A", true},
    {"ToTheDirectoryAtStartRelatively", "pend.real", PEND_REAL + "/A", true},
    {"ToADirectoryBeneathIt", "pend.real/SUB", PEND_REAL + "/SUB/A", true},
    {"ToAnotherDirectory", "outside", OUTSIDE + "/A", false},
};

class PendLink : public TreeTest, public testing::WithParamInterface<PendLinkCase> {};

TEST_P(PendLink, MadeDuringTheRun)
{
    const PendLinkCase& k = GetParam();
    ASSERT_EQ(mkdir(pend("SUB").c_str(), 0755), 0) << std::strerror(errno);
    Child c = start({});
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "one\n" && sleeping(c.pid); }));
    ASSERT_EQ(rename(PENDDIR.c_str(), PEND_REAL.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(symlink(k.target.c_str(), PENDDIR.c_str()), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(writeFile(k.file, "pending\n"));
    send(c, "\027A\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    EXPECT_EQ(logOf(c), "one\n\027A\n" + located(pend("A")) +
                            (k.removed ? "" : notRemoved(pend("A"), DENIED)));
    EXPECT_EQ(exists(k.file), !k.removed);
}

INSTANTIATE_TEST_SUITE_P(Confined, PendLink, testing::ValuesIn(PEND_LINK_CASES), label);

// A diagnostic longer than PIPE_BUF (here the path of a log too long to
// open) goes out as one write of exactly PIPE_BUF bytes that ends in a
// line feed, to a pipe and to a socket alike.
class LongDiagnostic : public TreeTest, public testing::WithParamInterface<bool> {};

TEST_P(LongDiagnostic, IsCutToPipeBufEndingInALineFeed)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(GetParam() ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                         : pipe2(ends, O_CLOEXEC),
              0);
    const int reader = ends[0];
    const int writer = ends[1];
    Options o;
    o.bin = LONGLOG_BIN;
    o.err = writer;
    Child c = start(o);
    close(writer);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 255);
    close(c.out);
    const std::string told = takeAll(reader);
    close(reader);
    ASSERT_EQ(told.size(), std::size_t{PIPE_BUF});
    EXPECT_EQ(told.substr(0, 10 + std::strlen(SANDBOX_ROOT)), "ackSweep: " SANDBOX_ROOT);
    EXPECT_EQ(told.back(), '\n');
    EXPECT_EQ(countOf(told, "\n"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Stderr, LongDiagnostic, testing::Bool(),
                         [](const auto& info) { return info.param ? "Socket" : "Pipe"; });

// The allow-list is right on this architecture: a run through every path
// of the work (removals, a rotation, standard output closed, a durable
// build's syncs, a stop) has no call refused.  strace shows every call.
class AllowList : public TreeTest, public testing::WithParamInterface<bool> {};

TEST_P(AllowList, RefusesNoCallOfTheRun)
{
    const std::string trace = IO_DIR + "/strace";
    for (const char* name : {"A", "B"})
        ASSERT_NO_FATAL_FAILURE(writeFile(pend(name), "pending\n"));
    ASSERT_EQ(mkdir(pend("DIR").c_str(), 0755), 0);
    Options o;
    o.bin = GetParam() ? DURABLE_BIN : SANDBOX_BIN;
    underStrace(o, {"-f", "-o", trace});
    o.closed = {STDOUT_FILENO};
    Child c = start(o);
    send(c, "one\n\027A\n\027MISSING\n\027DIR\n");
    ASSERT_TRUE(eventually(
        [&] { return readFile(ACKLOG).find("MISSING") != std::string::npos && sleeping(c.pid); }));
    ASSERT_EQ(rename(ACKLOG.c_str(), (ACKLOG + ".1").c_str()), 0);
    send(c, "two\n\027B\n");
    ASSERT_TRUE(eventually([&] { return exists(ACKLOG) && !exists(pend("B")); }));
    // The stop goes to the run itself, strace's child.
    const std::string children =
        readFile("/proc/" + std::to_string(c.pid) + "/task/" + std::to_string(c.pid) + "/children");
    ASSERT_EQ(kill(std::stoi(children), SIGTERM), 0) << children;
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    EXPECT_EQ(readFile(ACKLOG).substr(0, 7), "two\n\027B\n");
    std::string all = readFile(trace);
    const auto loaded = all.find("seccomp(SECCOMP_SET_MODE_FILTER, 0,");
    ASSERT_NE(loaded, std::string::npos) << "no filter loaded";
    all.erase(0, loaded);
    std::string refused;
    for (std::size_t at = 0; (at = all.find('\n', at)) != std::string::npos; ++at) {
        const std::string line = all.substr(at + 1, all.find('\n', at + 1) - at - 1);
        if (line.find(" EPERM ") != std::string::npos || line.find(" EACCES ") != std::string::npos)
            refused += line + "\n";
    }
    EXPECT_EQ(refused, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, AllowList, testing::Bool(),
                         [](const auto& info) { return info.param ? "Durable" : "Normal"; });

}  // namespace

namespace {

// A durable log renamed into another directory between the write-out of
// a located record and the syncs before its removal: a confined run may
// open every directory on the way to where the file lies now, to sync
// it, as it may every directory on the way of the log's path, so the
// record is held on stable storage there and the file goes.
TEST_F(Confined, DurableLogRenamedIntoAnotherDirectoryIsSyncedThere)
{
    ASSERT_NO_FATAL_FAILURE(writeFile(pend("A"), "pending\n"));
    const std::string moved = OUTSIDE + "/moved.log";
    const int err = errorFile();
    Options o;
    o.bin = DURABLE_BIN;
    o.err = err;
    // strace holds the sync of the log up for a second.
    underStrace(o, {"-o", "/dev/null", "-e", "inject=fdatasync:delay_enter=1000000"});
    Child c = start(o);
    send(c, "\027A\n");
    ASSERT_TRUE(eventually([&] { return logOf(c) == "\027A\n" + located(pend("A")); }));
    ASSERT_EQ(rename(ACKLOG.c_str(), moved.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    EXPECT_EQ(errorsIn(err), "");
    close(err);
    EXPECT_FALSE(exists(pend("A")));
    EXPECT_EQ(withStampsNamed(readFile(moved), c.started, std::time(nullptr)),
              "\027A\n" + located(pend("A")));
}

}  // namespace

namespace {

// The log's directory swapped with a link outside just before the log's
// open: the open goes where the walk at start led, beneath the directory
// it holds, and the grants with it.  The first write-out then follows the
// path outside and is refused (told once); the old file takes it.
TEST_F(Confined, LogSwappedJustBeforeItsOpenIsOpenedWhereTheWalkLed)
{
    ASSERT_NO_FATAL_FAILURE(prepare({OUTSIDE, ACKLOG}, false));
    touch(pend("A"));
    const std::string real = ROOT + "/swaplog";  // where the log's directory is after the swap
    ASSERT_EQ(symlink(OUTSIDE.c_str(), real.c_str()), 0) << std::strerror(errno);
    Options o = withBugs(SANDBOX_BIN, {OUTSIDE, ACKLOG});
    o.env.insert(o.env.end(), {"BUGPLAY_SWAPS=" + LOG_DIR + " " + real, "BUGPLAY_SWAPFIRST=1"});
    const std::time_t started = std::time(nullptr);
    const Result r = runSweep("\027A\n", o);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.err, "ackSweep: " + ACKLOG + ": Permission denied\n");
    EXPECT_EQ(withStampsNamed(readFile(real + "/vesk_ack.log"), started, std::time(nullptr)),
              "\027A\n" + located(pend("A")));
    EXPECT_FALSE(exists(OUTSIDE + "/vesk_ack.log"));
    EXPECT_FALSE(exists(pend("A")));
}

// A way or a layout that would give the run more than its work, refused at
// start: exit 255, the reason told, nothing read, nothing made or removed.
// "Unable to open" on standard output when it is the log's own way or
// place, which leaves the log unopened.
struct RefusedCase {
    const char* label;
    void (*setup)();
    std::string out;
    std::string err;
    bool chowns = false;  // needs root, to give a directory or link to another user
};

const std::string UNOPENED = "Unable to open " + ACKLOG + " for writing \n";
const std::string REFUSED = "ackSweep: " + ACKLOG + ": refused: ";
const std::string SHM_LOG = "/dev/shm/ackSweep-refused-" + std::to_string(getpid()) + ".log";

void linkLogTo(const std::string& target)
{
    ASSERT_EQ(symlink(target.c_str(), ACKLOG.c_str()), 0) << std::strerror(errno);
}

void replaceByLink(const std::string& dir, const std::string& target)
{
    ASSERT_EQ(rmdir(dir.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0) << std::strerror(errno);
}

const RefusedCase REFUSED_CASES[] = {
    {"LogBeneathThePendingDirectory", [] { replaceByLink(LOG_DIR, "pend"); }, "",
     REFUSED + "the log lies beneath the pending directory " + PENDDIR + "\n"},
    {"PendingDirectoryBeneathTheLogs",
     [] {
         ASSERT_EQ(mkdir((LOG_DIR + "/p").c_str(), 0755), 0);
         replaceByLink(PENDDIR, "logs/p");
     },
     "",
     "ackSweep: " + PENDDIR + ": refused: the pending directory lies beneath the log's directory " +
         LOG_DIR + "\n"},
    {"LogDirectoryThatOthersMayWrite", [] { ASSERT_EQ(chmod(LOG_DIR.c_str(), 0777), 0); }, UNOPENED,
     REFUSED + "its way passes through " + LOG_DIR +
         ", which its group or others may write (mode 777, no sticky bit)\n"},
    {"ParentThatItsGroupMayWrite", [] { ASSERT_EQ(chmod(ROOT.c_str(), 0775), 0); }, UNOPENED,
     REFUSED + "its way passes through " + ROOT +
         ", which its group or others may write (mode 775, no sticky bit)\n"},
    {"PendingDirectorysParentThatOthersMayWrite",
     [] {
         ASSERT_EQ(mkdir((ROOT + "/open").c_str(), 0755), 0);
         ASSERT_EQ(chmod((ROOT + "/open").c_str(), 0777), 0);
         ASSERT_EQ(mkdir((ROOT + "/open/pend").c_str(), 0755), 0);
         replaceByLink(PENDDIR, "open/pend");
     },
     "",
     "ackSweep: " + PENDDIR + ": refused: its way passes through " + ROOT +
         "/open, which its group or others may write (mode 777, no sticky bit)\n"},
    {"LogDirectoryOfAnotherUser", [] { ASSERT_EQ(chown(LOG_DIR.c_str(), 1234, 0), 0); }, UNOPENED,
     REFUSED + "its way passes through " + LOG_DIR + ", owned by uid 1234\n", true},
    {"LinkOfAnotherUser",
     [] {
         ASSERT_EQ(rename(LOG_DIR.c_str(), (ROOT + "/logs.real").c_str()), 0);
         ASSERT_EQ(symlink("logs.real", LOG_DIR.c_str()), 0);
         ASSERT_EQ(lchown(LOG_DIR.c_str(), 1234, 0), 0);
     },
     UNOPENED, REFUSED + "its way passes through the link " + LOG_DIR + ", owned by uid 1234\n",
     true},
    {"LogLinkIntoTheRoot", [] { linkLogTo("/ackSweep-refused.log"); }, UNOPENED,
     REFUSED + "a log file may not lie in /\n"},
    {"LogLinkIntoProc", [] { linkLogTo("/proc/sys/kernel/core_pattern"); }, UNOPENED,
     REFUSED + "a log file may not lie in /proc/sys/kernel\n"},
    {"LogLinkIntoDev", [] { linkLogTo(SHM_LOG); }, UNOPENED,
     REFUSED + "a log file may not lie in /dev/shm\n"},
};

class Refused : public TreeTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, AtStartBeforeAnythingIsRead)
{
    const RefusedCase& k = GetParam();
    if (k.chowns && !asRoot())
        GTEST_SKIP() << "giving a directory to another user needs root";
    ASSERT_NO_FATAL_FAILURE(k.setup());
    touch(pend("A"));
    const std::string before = readFile(ACKLOG);  // through the links, as the open would go
    const Result r = runSweep("\027A\n");
    (void)chmod(ROOT.c_str(), 0755);
    EXPECT_EQ(exitCode(r.status), 255);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(readFile(ACKLOG), before);
    EXPECT_TRUE(exists(pend("A")));
    EXPECT_FALSE(exists("/ackSweep-refused.log"));
    EXPECT_FALSE(exists(SHM_LOG));
}

INSTANTIATE_TEST_SUITE_P(Start, Refused, testing::ValuesIn(REFUSED_CASES), label);

// Short of descriptors (ulimit -n): whatever of the set-up fails is told,
// once, and the run stops, or goes on as the failure allows.  At 4 the
// log's way cannot be walked: the run stops.  At 5 the pending
// directory's cannot, and Landlock's ruleset cannot be made: the run goes
// on, and each marker gets the not-found record with that error, nothing
// taken by a way left unchecked.  At 6 only the ruleset fails.
struct LimitCase {
    const char* label;
    int limit;
    int status;
    std::string out;
    std::string err;
    std::string log;
};

const LimitCase LIMIT_CASES[] = {
    {"Four", 4, 255, UNOPENED, "ackSweep: " + ACKLOG + ": Too many open files\n",
     "<not a regular file>"},
    {"Five", 5, 0, trace(pend("A")),
     "ackSweep: " + PENDDIR + ": Too many open files\nackSweep: Landlock: Too many open files\n",
     "\027A\n" + notFound(pend("A"), "Too many open files")},
    {"Six", 6, 0, trace(pend("A")), "ackSweep: Landlock: Too many open files\n",
     "\027A\n" + located(pend("A"))},
};

class DescriptorLimit : public TreeTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(DescriptorLimit, FailedSetUpIsToldOnce)
{
    const LimitCase& k = GetParam();
    // The run gets the standard descriptors alone, whatever the test's
    // runner left open in this process.
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            ASSERT_EQ(fcntl(fd, F_SETFD, flags | FD_CLOEXEC), 0);
        }
    }
    touch(pend("A"));
    Options o;
    o.via = {"/usr/bin/prlimit", "--nofile=" + std::to_string(k.limit), "--"};
    const Result r = runSweep("\027A\n", o);
    EXPECT_EQ(exitCode(r.status), k.status);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.log, k.log);
    EXPECT_EQ(exists(pend("A")), k.log.find("located") == std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Start, DescriptorLimit, testing::ValuesIn(LIMIT_CASES), label);

}  // namespace
