// ackSweep run as a process over a sandbox tree, its output compared byte
// for byte.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace sandbox;
using namespace std::string_literals;

namespace {

using cases::PrintTo;

class Sweep : public TreeTest {};

void symlinkTo(const std::string& target, const std::string& link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

void makeDir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

void makeSocket(const std::string& dir, const char* name)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(std::strlen(name), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name, std::strlen(name) + 1);
    // Bound from inside the directory: the full path may exceed sun_path.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int back = open(".", O_PATH | O_CLOEXEC);
    const bool bound =
        chdir(dir.c_str()) == 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int err = errno;
    const bool returned = fchdir(back) == 0;
    close(back);
    close(fd);
    ASSERT_TRUE(bound) << std::strerror(err);
    ASSERT_TRUE(returned);
}

// One marker against one kind of entry: the records it gets, and what is
// left afterwards.
struct EntryCase {
    const char* label;
    void (*setup)();
    std::string name;
    std::string (*records)(const std::string& path);
    std::vector<std::string> gone;  // paths that must no longer exist
    std::vector<std::string> kept;  // paths that must still exist
};

// One case a line, as a table.
// clang-format off
const EntryCase ENTRY_CASES[] = {
    {"Missing", [] {}, "ABC", [](const auto& p) { return notFound(p); }, {}, {}},
    {"RegularFile", [] { touch(pend("ABC")); }, "ABC", located, {pend("ABC")}, {}},
    {"Socket", [] { makeSocket(PENDDIR, "ABC"); }, "ABC", located, {pend("ABC")}, {}},
    {"Directory", [] { makeDir(pend("ABC")); }, "ABC", notValid, {}, {pend("ABC")}},
    {"Fifo", [] { ASSERT_EQ(mkfifo(pend("ABC").c_str(), 0644), 0); }, "ABC", notValid, {},
     {pend("ABC")}},
    {"SymlinkToCharacterDevice", [] { symlinkTo("/dev/null", pend("ABC")); }, "ABC", notValid, {},
     {pend("ABC"), "/dev/null"}},
    {"SymlinkToFileLosesTheLinkOnly",
     [] {
         touch(OUTSIDE + "/target");
         symlinkTo(OUTSIDE + "/target", pend("ABC"));
     },
     "ABC", located, {pend("ABC")}, {OUTSIDE + "/target"}},
    {"DanglingSymlink", [] { symlinkTo(OUTSIDE + "/nowhere", pend("ABC")); }, "ABC",
     [](const auto& p) { return notFound(p); }, {}, {pend("ABC")}},
    {"SymlinkToDirectory", [] { symlinkTo(OUTSIDE, pend("ABC")); }, "ABC", notValid, {},
     {pend("ABC")}},
    {"EmptyNameIsThePendingDirectory", [] {}, "", notValid, {}, {PENDDIR}},
    {"EmptyNameWithoutPendingDirectory", [] { ASSERT_EQ(rmdir(PENDDIR.c_str()), 0); }, "",
     [](const auto& p) { return notFound(p); }, {}, {}},
    {"MissingPendingDirectory", [] { ASSERT_EQ(rmdir(PENDDIR.c_str()), 0); }, "ABC",
     [](const auto& p) { return notFound(p); }, {}, {}},
    {"NameTooLong", [] {}, std::string(300, 'N'),
     [](const auto& p) { return notFound(p, "File name too long"); }, {}, {}},
    {"TrailingSlashOnFile", [] { touch(pend("ABC")); }, "ABC/",
     [](const auto& p) { return notFound(p, "Not a directory"); }, {}, {pend("ABC")}},
    {"DotDotLeavesNothing", [] { touch(ROOT + "/x"); }, "../x", notValid, {}, {ROOT + "/x"}},
    {"DotDotInTheMiddle",
     [] {
         makeDir(pend("a"));
         touch(pend("c"));
     },
     "a/../c", notValid, {}, {pend("c")}},
    {"DotDotAtTheEnd", [] { makeDir(pend("a")); }, "a/..", notValid, {}, {pend("a")}},
    {"DotsThatAreNotDotDot", [] { touch(pend("..x")); }, "./..x", located, {pend("..x")}, {}},
    {"RealSubdirectory",
     [] {
         makeDir(pend("SUB"));
         touch(pend("SUB/ABC"));
     },
     "SUB/ABC", located, {pend("SUB/ABC")}, {pend("SUB")}},
    {"MissingSubdirectory", [] {}, "SUB/ABC", [](const auto& p) { return notFound(p); }, {}, {}},
    {"SubdirectoryThatIsAFile", [] { touch(pend("SUB")); }, "SUB/ABC",
     [](const auto& p) { return notFound(p, "Not a directory"); }, {}, {pend("SUB")}},
    {"SymlinkedSubdirectoryPointingOutside",
     [] {
         touch(OUTSIDE + "/ABC");
         symlinkTo(OUTSIDE, pend("SUB"));
     },
     "SUB/ABC", notValid, {}, {OUTSIDE + "/ABC"}},
    {"SymlinkedSubdirectoryPointingInside",
     [] {
         makeDir(pend("REAL"));
         touch(pend("REAL/ABC"));
         symlinkTo("REAL", pend("SUB"));
     },
     "SUB/ABC", notValid, {}, {pend("REAL/ABC")}},
    {"SymlinkDeeperDown",
     [] {
         makeDir(pend("a"));
         touch(OUTSIDE + "/ABC");
         symlinkTo(OUTSIDE, pend("a/c"));
     },
     "a//c/ABC", notValid, {}, {OUTSIDE + "/ABC"}},
    {"PendingDirectoryIsAFile",
     [] {
         ASSERT_EQ(rmdir(PENDDIR.c_str()), 0);
         touch(PENDDIR);
     },
     "ABC", [](const auto& p) { return notFound(p, "Not a directory"); }, {}, {PENDDIR}},
    // A trailing slash asks for a directory, through a link too.
    {"TrailingSlashOnLinkToFile",
     [] {
         touch(OUTSIDE + "/target");
         symlinkTo(OUTSIDE + "/target", pend("L"));
     },
     "L/", [](const auto& p) { return notFound(p, "Not a directory"); }, {},
     {pend("L"), OUTSIDE + "/target"}},
    {"TrailingSlashOnDanglingLink", [] { symlinkTo(OUTSIDE + "/nowhere", pend("D")); }, "D/",
     [](const auto& p) { return notFound(p); }, {}, {pend("D")}},
    {"TrailingSlashOnLinkToDirectory", [] { symlinkTo(OUTSIDE, pend("S")); }, "S/", notValid, {},
     {pend("S"), OUTSIDE}},
    // The log's own file is no pending file, whatever the layout.
    {"HardLinkOfTheLog",
     [] {
         touch(ACKLOG);
         ASSERT_EQ(truncate(ACKLOG.c_str(), 0), 0);
         ASSERT_EQ(link(ACKLOG.c_str(), pend("LOG").c_str()), 0);
     },
     "LOG", notValid, {}, {pend("LOG"), ACKLOG}},
    {"LinkToTheLog",
     [] {
         touch(ACKLOG);
         ASSERT_EQ(truncate(ACKLOG.c_str(), 0), 0);
         symlinkTo(ACKLOG, pend("LOG"));
     },
     "LOG", notValid, {}, {pend("LOG"), ACKLOG}},
    {"LeadingSlash", [] { touch(pend("ABC")); }, "/ABC", located, {pend("ABC")}, {}},
    {"LeadingSlashes", [] { touch(pend("ABC")); }, "//ABC", located, {pend("ABC")}, {}},
};
// clang-format on

class Entry : public Sweep, public testing::WithParamInterface<EntryCase> {};

void checkEntry(const EntryCase& c, const Options& o)
{
    c.setup();
    const std::string input = "\x17" + c.name + "\n";
    const Result r = runSweep(input, o);
    const std::string path = pend(c.name);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.out, trace(path));
    EXPECT_EQ(r.log, input + c.records(path));
    for (const auto& p : c.gone)
        EXPECT_FALSE(exists(p)) << p;
    for (const auto& p : c.kept)
        EXPECT_TRUE(exists(p)) << p;
}

TEST_P(Entry, GetsItsRecordsAndOnlyItsOwnFileGoes)
{
    checkEntry(GetParam(), {});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Entry, testing::ValuesIn(ENTRY_CASES), label);

// A kernel without openat2 (before Linux 5.6), played by strace: the walk
// part by part gives every case the same records.
class EntryWithoutOpenat2 : public Entry {};

TEST_P(EntryWithoutOpenat2, GetsTheSameRecords)
{
    const char* const strace = "/usr/bin/strace";
    if (!installed(strace))
        GTEST_SKIP() << strace << " is not installed (bash .ci/deps installs it)";
    Options o;
    o.via = {strace, "-qq",           "-o", "/dev/null",
             "-e",   "trace=openat2", "-e", "inject=openat2:error=ENOSYS",
             "--"};
    o.env = {LEAK_CHECK_OFF};
    checkEntry(GetParam(), o);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EntryWithoutOpenat2, testing::ValuesIn(ENTRY_CASES), label);

// A stream and the log and trace it gives; ABC exists in the pending
// directory beforehand.
struct StreamCase {
    const char* label;
    std::string input;
    std::string log;  // with LOCATED for the located record of ABC
    std::string trace;
};

// One case a line, as a table.
// clang-format off
const StreamCase STREAM_CASES[] = {
    {"LinesWithoutMarkersAreEchoedOnly", "one\ntwo \x17 three\n\n", "one\ntwo \x17 three\n\n", ""},
    {"LastLineWithoutLineFeed", "one\ntwo", "one\ntwo", ""},
    {"MarkerOnLastLineWithoutLineFeed", "one\n\027ABC", "one\n\027ABCLOCATED", "ABC"},
    {"RestOfChunkAfterNulIsDropped", "ab\0cd\nef\n"s, "abef\n", ""},
    {"MarkerCutAtNul", "\027ABC\0DEF\nnext\n"s, "\027ABCLOCATEDnext\n", "ABC"},
    {"NulFirstDropsTheChunk", "\0\027ABC\nnext\n"s, "next\n", ""},
    {"LongLineContinuationStartingWithMarker", LONG_2047 + "\027ABC\n",
     LONG_2047 + "\027ABC\nLOCATED", "ABC"},
    {"LongLineMarkerInsideAChunkIsNone", "y" + LONG_2047 + "\027ABC\n", "y" + LONG_2047 + "\027ABC\n",
     ""},
    {"LineOfExactly2047BytesThenLineFeed", LONG_2047 + "\n\027ABC\n", LONG_2047 + "\n\027ABC\nLOCATED",
     "ABC"},
    {"DelimitersBeforeMarker", "tebe\027ABC def\n", "tebe\027ABC def\nLOCATED", "ABC"},
};
// clang-format on

class Stream : public Sweep, public testing::WithParamInterface<StreamCase> {};

TEST_P(Stream, IsEchoedChunkByChunk)
{
    const StreamCase& c = GetParam();
    touch(pend("ABC"));
    const Result r = runSweep(c.input);
    std::string log = c.log;
    if (const auto at = log.find("LOCATED"); at != std::string::npos)
        log.replace(at, 7, located(pend("ABC")));
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.log, log);
    EXPECT_EQ(r.out, c.trace.empty() ? "" : trace(pend(c.trace)));
}

INSTANTIATE_TEST_SUITE_P(Edges, Stream, testing::ValuesIn(STREAM_CASES), label);

// The log is created as fopen(..., "a") creates a file: read and write
// for everyone, less the umask.
struct ModeCase {
    const char* label;
    mode_t umask;
    mode_t mode;
};

const ModeCase MODE_CASES[] = {
    {"Umask022", 022, 0644},
    {"Umask000", 0, 0666},
    {"Umask027", 027, 0640},
};

class LogMode : public Sweep, public testing::WithParamInterface<ModeCase> {};

TEST_P(LogMode, IsReadAndWriteForAllLessTheUmask)
{
    const ModeCase& c = GetParam();
    const mode_t old = umask(c.umask);
    const Result r = runSweep("one\n");
    umask(old);
    EXPECT_EQ(exitCode(r.status), 0);
    struct stat st {};
    ASSERT_EQ(stat(ACKLOG.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
}

INSTANTIATE_TEST_SUITE_P(Created, LogMode, testing::ValuesIn(MODE_CASES), label);

TEST_F(Sweep, EmptyInputCreatesAnEmptyLogAndPrintsNothing)
{
    const Result r = runSweep("");
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, "");
}

TEST_F(Sweep, AppendsToTheLogAndContinuesItsLastLine)
{
    writeFile(ACKLOG, "earlier");
    const Result first = runSweep("one\n\027ABC\n");
    EXPECT_EQ(first.log, "earlierone\n\027ABC\n" + notFound(pend("ABC")));
    // The first run's stamp is kept as it was written: the second run may
    // start in a later second.
    const std::string before = readFile(ACKLOG);
    EXPECT_EQ(exitCode(runSweep("two\n").status), 0);
    EXPECT_EQ(readFile(ACKLOG), before + "two\n");
}

TEST_F(Sweep, ArgumentsAreIgnored)
{
    touch(pend("ABC"));
    Options o;
    o.args = {"--help", "-v", "\027ABC"};
    const Result r = runSweep("\027ABC\n", o);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.out, trace(pend("ABC")));
    EXPECT_EQ(r.log, "\027ABC\n" + located(pend("ABC")));
}

TEST_F(Sweep, SameFileTwiceIsLocatedThenNotFound)
{
    touch(pend("ABC"));
    const Result r = runSweep("\027ABC\n\027ABC\n");
    EXPECT_EQ(r.out, trace(pend("ABC")) + trace(pend("ABC")));
    EXPECT_EQ(r.log, "\027ABC\n" + located(pend("ABC")) + "\027ABC\n" + notFound(pend("ABC")));
}

// Permission bits bind only users other than root.
class Unprivileged : public AsOtherUser<Sweep> {
protected:
    Result runUnprivileged(std::string_view input)
    {
        Options o;
        o.unprivileged = true;
        return runSweep(input, o);
    }
};

TEST_F(Unprivileged, FileInUnwritableDirectoryIsLocatedButNotRemoved)
{
    touch(pend("ABC"));
    ASSERT_EQ(chmod(PENDDIR.c_str(), 0555), 0);
    const Result r = runUnprivileged("\027ABC\nnext\n");
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.log, "\027ABC\n" + located(pend("ABC")) +
                         notRemoved(pend("ABC"), "Permission denied") + "next\n");
    EXPECT_TRUE(exists(pend("ABC")));
}

TEST_F(Unprivileged, UnsearchablePendingDirectoryIsNotFound)
{
    touch(pend("ABC"));
    ASSERT_EQ(chmod(PENDDIR.c_str(), 0666), 0);
    const Result r = runUnprivileged("\027ABC\n\027SUB/ABC\n");
    EXPECT_EQ(r.log, "\027ABC\n" + notFound(pend("ABC"), "Permission denied") + "\027SUB/ABC\n" +
                         notFound(pend("SUB/ABC"), "Permission denied"));
    // Searchable again, for this process too when it is not root.
    ASSERT_EQ(chmod(PENDDIR.c_str(), 0755), 0);
    EXPECT_TRUE(exists(pend("ABC")));
}

// One record of each kind, all but the first in a later second than the
// run's start: every one carries the stamp of the start.
TEST_F(Unprivileged, EveryKindOfRecordCarriesTheStartStamp)
{
    ASSERT_EQ(chmod(PENDDIR.c_str(), 0777), 0);
    touch(pend("F"));
    makeDir(pend("DIR"));
    makeDir(pend("RO"));
    touch(pend("RO/F"));
    ASSERT_EQ(chmod(pend("RO").c_str(), 0555), 0);
    Options o;
    o.unprivileged = true;
    Child c = start(o);
    std::string out;
    send(c, "\027MISSING\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("MISSING"))));
    const std::time_t firstHandled = std::time(nullptr);
    while (std::time(nullptr) <= firstHandled)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send(c, "\027F\n\027RO/F\n\027DIR\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("DIR"))));
    EXPECT_EQ(exitCode(finish(c)), 0);
    close(c.out);
    EXPECT_EQ(withStampsNamed(readFile(ACKLOG), c.started, firstHandled),
              "\027MISSING\n" + notFound(pend("MISSING")) + "\027F\n" + located(pend("F")) +
                  "\027RO/F\n" + located(pend("RO/F")) +
                  notRemoved(pend("RO/F"), "Permission denied") + "\027DIR\n" +
                  notValid(pend("DIR")));
    EXPECT_FALSE(exists(pend("F")));
    EXPECT_TRUE(exists(pend("RO/F")));
}

TEST_F(Unprivileged, UnwritableLogDirectoryStopsAtStartUp)
{
    ASSERT_EQ(chmod(LOG_DIR.c_str(), 0555), 0);
    const Result r = runUnprivileged("\027ABC\n");
    EXPECT_EQ(exitCode(r.status), 255);
    EXPECT_EQ(r.out, "Unable to open " + ACKLOG + " for writing \n");
    EXPECT_FALSE(exists(ACKLOG));
}

TEST_F(Sweep, MissingLogDirectoryStopsAtStartUpWithInputUnread)
{
    touch(pend("ABC"));
    ASSERT_EQ(rmdir(LOG_DIR.c_str()), 0);
    const int in = inputFile("\027ABC\n");
    Options o;
    o.in = in;
    Child c = start(o);
    const int status = finish(c);
    EXPECT_EQ(exitCode(status), 255);
    EXPECT_EQ(readRest(c.out), "Unable to open " + ACKLOG + " for writing \n");
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0) << "standard input was read";
    EXPECT_TRUE(exists(pend("ABC")));
    close(in);
    close(c.out);
}

TEST_F(Sweep, LogThatCannotBeWrittenGives255AndRemovesNothing)
{
    symlinkTo("/dev/full", ACKLOG);
    EXPECT_EQ(exitCode(runSweep("").status), 0);
    touch(pend("ABC"));
    touch(pend("DEF"));
    const Result r = runSweep("line\n\027ABC\n\027DEF\n");
    EXPECT_EQ(exitCode(r.status), 255);
    EXPECT_EQ(r.out, trace(pend("ABC")) + trace(pend("DEF")))
        << "the run goes on past a failed write";
    EXPECT_TRUE(exists(pend("ABC"))) << "removed without its located record in the log";
    EXPECT_TRUE(exists(pend("DEF"))) << "removed without its located record in the log";
}

TEST_F(Sweep, StampIsLocalStartUpTimeAndTheSameForEveryRecord)
{
    for (const char* zone : {"UTC0", "<+14>-14"}) {
        Options o;
        o.env = {std::string("TZ=") + zone};
        Child c = start(o);
        std::string out;
        send(c, "\027A\n");
        ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
        const std::time_t firstHandled = std::time(nullptr);
        // Into the next second, so that a stamp of the second record's own
        // time would differ.
        while (std::time(nullptr) <= firstHandled)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send(c, "\027B\n");
        ASSERT_TRUE(readUntil(c, out, trace(pend("B"))));
        ASSERT_EQ(exitCode(finish(c)), 0);
        close(c.out);

        const std::string log = readFile(ACKLOG);
        const std::string first = log.substr(3, 19);
        const std::string second = log.substr(log.find("\027B\n") + 3, 19);
        EXPECT_EQ(first, second) << zone;
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(withStampsNamed(log, c.started, firstHandled),
                  "\027A\n" + notFound(pend("A")) + "\027B\n" + notFound(pend("B")))
            << zone << ": the stamp is not the local time of the start";
        unsetenv("TZ");
        tzset();
        ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    }
}

// The log and the trace are written out before every read that would wait,
// each write holds whole pieces, a failed write is counted and told, and
// a closed output or a low descriptor limit stops nothing else.

TEST_F(Sweep, MarkerReachesLogAndTraceWhileInputStaysOpen)
{
    touch(pend("ABC"));
    Child c = start({});
    send(c, "before\n\027ABC\n");
    std::string out;
    EXPECT_TRUE(readUntil(c, out, trace(pend("ABC"))));
    EXPECT_TRUE(eventually([&] { return logOf(c) == "before\n\027ABC\n" + located(pend("ABC")); }));
    EXPECT_EQ(exitCode(finish(c)), 0);
    close(c.out);
}

// Without any marker, so that no trace line is buffered either: the log
// is written out before each read that waits, up to the last whole chunk.
TEST_F(Sweep, PlainLinesReachTheLogWhileInputStaysOpen)
{
    Child c = start({});
    send(c, "plain\n");
    EXPECT_TRUE(eventually([&] { return readFile(ACKLOG) == "plain\n"; }));
    const std::string longLine(3000, 'L');
    send(c, longLine);
    EXPECT_TRUE(
        eventually([&] { return readFile(ACKLOG) == "plain\n" + longLine.substr(0, 2047); }));
    send(c, "\n");
    EXPECT_TRUE(eventually([&] { return readFile(ACKLOG) == "plain\n" + longLine + "\n"; }));
    EXPECT_EQ(exitCode(finish(c)), 0);
    EXPECT_EQ(readRest(c.out), "");
    close(c.out);
}

TEST_F(Sweep, ClosedStandardOutputLosesOnlyTheTrace)
{
    std::string input;
    std::string log;
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "F" + std::to_string(i);
        input += "\x17" + name + "\n";
        log += "\x17" + name + "\n";
        if (i % 2 == 0) {
            touch(pend(name));
            log += located(pend(name));
        } else {
            log += notFound(pend(name));
        }
    }
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    Options o;
    o.out = p[1];
    o.in = inputFile(input);
    Child c = start(o);
    EXPECT_EQ(exitCode(finish(c)), 0);
    close(p[1]);
    close(o.in);
    EXPECT_EQ(logOf(c), log);
    EXPECT_TRUE(std::filesystem::is_empty(PENDDIR));
}

// Instances that share one log at once: each write must hold whole chunks
// and records, so that the log splits back into each instance's own.  The
// streams hold plain lines and markers for missing and existing files, so
// that a chunk or record cut between two writes would let another
// instance's bytes into its line.
struct SharedCase {
    const char* label;
    bool fifo;            // the log a FIFO, drained by a slow reader
    std::string writers;  // one instance for each letter
    int lines;            // in each stream
    int markerEvery;      // lines
    int fileEvery;        // lines: the markers for existing files
    int namePad = 0;      // names padded by up to this many bytes less one, varying
};

// Into a file, existing files are few: the log is written out before each
// removal, and between them the buffer must fill up many times over.  A
// slow reader keeps the FIFO full, so that the writers wait on it and a
// write larger than PIPE_BUF would be cut among them.
const SharedCase SHARED_CASES[] = {
    {"TwoInstancesAppendingToAFile", false, "AB", 40000, 2, 1024},
    {"FourInstancesWritingIntoAFifo", true, "ABCD", 3000, 10, 20},
    // Every line a marker, names of varied length, located and not-found
    // records mixed: the buffer fills up anywhere in a record, and each
    // removal's write-out starts it again at another offset.
    {"FourInstancesWithRecordsOfVariedLength", false, "ABCD", 20000, 1, 331, 61},
};

class SharedLog : public Sweep, public testing::WithParamInterface<SharedCase> {};

TEST_P(SharedLog, NeverTearsALine)
{
    const SharedCase& k = GetParam();
    int reader = -1;
    int holder = -1;  // keeps the FIFO's end of file away
    std::string drained;
    std::thread drain;
    if (k.fifo) {
        reader = fifoLog();
        ASSERT_GE(reader, 0) << std::strerror(errno);
        holder = open(ACKLOG.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0) << std::strerror(errno);
        drain = std::thread([&] {
            char buf[1024];
            ssize_t n = 0;
            while ((n = read(reader, buf, sizeof buf)) > 0) {
                drained.append(buf, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    std::map<char, std::string> want;
    std::vector<Child> children;
    std::vector<int> fds;
    for (const char who : k.writers) {
        std::string input;
        for (int i = 0; i < k.lines; ++i) {
            const std::string name = std::string(1, who) + std::to_string(i) +
                                     std::string(k.namePad != 0 ? i % k.namePad : 0, 'N');
            const std::string line = name + " " + std::string(30 + i % 90, '.') + "\n";
            input += line;
            want[who] += line;
            if (i % k.markerEvery != 0)
                continue;
            input += "\x17" + name + "\n";
            want[who] += "\x17" + name + "\n";
            if (i % k.fileEvery == 0) {
                touch(pend(name));
                want[who] += located(pend(name));
            } else {
                want[who] += notFound(pend(name));
            }
        }
        const std::string path = IO_DIR + "/in" + std::string(1, who);
        writeFile(path, input);
        Options o;
        o.in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        o.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        fds.push_back(o.in);
        fds.push_back(o.out);
        children.push_back(start(o));
    }
    const std::time_t started = children.front().started;
    for (auto& c : children) {
        EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
        close(c.out);
    }
    for (const int fd : fds)
        close(fd);
    if (k.fifo) {
        close(holder);
        drain.join();
        close(reader);
    }
    const std::string log = k.fifo ? drained : readFile(ACKLOG);
    const Split split = splitByWriter(withStampsNamed(log, started, std::time(nullptr)), k.writers);
    ASSERT_EQ(split.torn, std::string::npos) << "torn line at " << split.torn;
    for (const auto& [who, own] : want)
        EXPECT_TRUE(split.logs.count(who) == 1 && split.logs.at(who) == own)
            << "instance " << who << ": its log is torn or reordered";
    EXPECT_TRUE(std::filesystem::is_empty(PENDDIR));
}

INSTANTIATE_TEST_SUITE_P(Instances, SharedLog, testing::ValuesIn(SHARED_CASES), label);

// The log's file system fills up and frees again during the run: a tiny
// tmpfs over the log directory, in a mount namespace of this test's own.
// With no room left a write fails outright; with one page left the kernel
// takes only the start of a write, and the rest is lost just the same.
TEST_F(Sweep, WriteThatFailsMidRunGives255AndLaterRecordsAreWhole)
{
    if (!asRoot())
        GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", LOG_DIR.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    // Its chunks end at 2047, 4094 and 5001 bytes: a page ends inside one.
    const std::string lost = std::string(5000, 'L') + "\n\027ABC\n";
    const std::string filler = LOG_DIR + "/filler";
    for (const off_t room : {off_t{0}, off_t{4096}}) {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string block(4096, 'f');
        off_t filled = 0;
        while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
            filled += static_cast<off_t>(block.size());
        EXPECT_EQ(ftruncate(fd, filled - room), 0) << std::strerror(errno);
        close(fd);

        Child c = start({});
        send(c, lost);
        std::string out;
        // The log is written out before the trace, so the failed write is past.
        EXPECT_TRUE(readUntil(c, out, trace(pend("ABC"))));
        EXPECT_EQ(unlink(filler.c_str()), 0);
        send(c, "kept\n\027DEF\n");
        const int status = finish(c);
        close(c.out);
        EXPECT_EQ(exitCode(status), 255) << "room " << room;
        EXPECT_EQ(logOf(c), lost.substr(0, room) + "kept\n\027DEF\n" + notFound(pend("DEF")))
            << "room " << room;
        EXPECT_EQ(unlink(ACKLOG.c_str()), 0);
    }
    umount2(LOG_DIR.c_str(), MNT_DETACH);
}

// Every step of the walk to a name with slashes holds a descriptor.  Under
// a limit of 32 descriptors, thousands of such names, each way the walk can
// end in turn, must still get their own records and no "Too many open files".
TEST_F(Sweep, ManyNamesWithSlashesUnderALowDescriptorLimit)
{
    makeDir(pend("SUB"));
    makeDir(pend("SUB/DEEP"));
    touch(pend("FILE"));
    symlinkTo(OUTSIDE, pend("SUB/LNK"));
    std::string input;
    std::string log;
    auto marker = [&](const std::string& name, const std::string& records) {
        input += "\027" + name + "\n";
        log += "\027" + name + "\n" + records;
    };
    for (int i = 0; i < 600; ++i) {
        const std::string n = std::to_string(i);
        touch(pend("SUB/F" + n));
        touch(pend("SUB/DEEP/F" + n));
        marker("SUB/F" + n, located(pend("SUB/F" + n)));
        marker("SUB/DEEP/F" + n, located(pend("SUB/DEEP/F" + n)));
        marker("SUB/M" + n, notFound(pend("SUB/M" + n)));
        marker("SUB/NO/M" + n, notFound(pend("SUB/NO/M" + n)));
        marker("FILE/M" + n, notFound(pend("FILE/M" + n), "Not a directory"));
        marker("SUB/LNK/M" + n, notValid(pend("SUB/LNK/M" + n)));
    }
    // The child inherits the limit; this process holds it only for the run.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(32, old.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const Result r = runSweep(input);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.log.find("Too many open files"), std::string::npos);
    EXPECT_TRUE(r.log == log) << "records differ from what each name should get";
    EXPECT_TRUE(std::filesystem::is_empty(pend("SUB/DEEP")));
}

}  // namespace
