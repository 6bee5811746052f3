// The log's life over months: it follows its path when it is rotated,
// a durable build puts each record on stable storage before its file
// goes, and what goes wrong with the log or the pending directory is
// told on standard error.

#include "journal.hpp"
#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>

using namespace sandbox;

namespace {

using cases::PrintTo;

class LogLife : public TreeTest {};

// The file at path, its stamps checked against the start of c's run.
std::string fileOf(const Child& c, const std::string& path)
{
    return withStampsNamed(readFile(path), c.started, std::time(nullptr));
}

// Sends data and waits until the log at path ends with want.
void sendAndAwait(const Child& c, std::string_view data, const std::string& path,
                  const std::string& want)
{
    send(c, data);
    ASSERT_TRUE(eventually([&] {
        const std::string log = fileOf(c, path);
        return log.size() >= want.size() &&
               log.compare(log.size() - want.size(), want.size(), want) == 0;
    })) << "the log never ended with: "
        << want;
}

// What happens to the log file between two reads.
struct RotationCase {
    const char* label;
    void (*rotate)();
    std::string oldFile;      // where the bytes of the first read end up, if kept
    std::string before;       // what ACKLOG holds before the second read's bytes
    std::vector<int> closed;  // standard descriptors the run starts without
};

const std::string ROTATED = LOG_DIR + "/vesk_ack.log.1";

const std::vector<RotationCase> ROTATION_CASES = {
    {"RenamedAway", [] { ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0); }, ROTATED, "", {}},
    {"Removed", [] { ASSERT_EQ(unlink(ACKLOG.c_str()), 0); }, "", "", {}},
    {"ReplacedByANewFile",
     [] {
         ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
         writeFile(ACKLOG, "made by logrotate\n");
     },
     ROTATED,
     "made by logrotate\n",
     {}},
    // The new log must not take descriptor 1, or the trace goes into it.
    {"RenamedAwayWithStandardOutputClosed",
     [] { ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0); },
     ROTATED,
     "",
     {1}},
};

class FollowedLog : public LogLife, public testing::WithParamInterface<RotationCase> {};

TEST_P(FollowedLog, LaterChunksAndRecordsGoToTheFileAtThePath)
{
    const RotationCase& k = GetParam();
    touch(pend("A"));
    touch(pend("B"));
    const mode_t mask = umask(022);
    Options o;
    o.closed = k.closed;
    Child c = start(o);
    umask(mask);
    const std::string first = "one\n\027A\n" + located(pend("A"));
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "one\n\027A\n", ACKLOG, first));
    ASSERT_NO_FATAL_FAILURE(k.rotate());
    send(c, "two\n\027B\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    EXPECT_EQ(readRest(c.out), k.closed.empty() ? trace(pend("A")) + trace(pend("B")) : "");
    close(c.out);
    EXPECT_EQ(fileOf(c, ACKLOG), k.before + "two\n\027B\n" + located(pend("B")));
    if (!k.oldFile.empty()) {
        EXPECT_EQ(fileOf(c, k.oldFile), first);
    }
    struct stat st {};
    ASSERT_EQ(stat(ACKLOG.c_str(), &st), 0);
    if (k.before.empty()) {
        EXPECT_EQ(st.st_mode & 07777, 0644U) << "made anew as at start: 0666 less the umask";
    }
    EXPECT_FALSE(exists(pend("A")) || exists(pend("B")));
}

INSTANTIATE_TEST_SUITE_P(Log, FollowedLog, testing::ValuesIn(ROTATION_CASES), label);

// Within one read: the run is held between two write-outs of the log by
// a trace that nobody reads, and the log is renamed away meanwhile.
// What was written before stays whole in the old file, which takes
// nothing more; the next write-out, and the record that the next removal
// needs, go whole to the new file at the path.
TEST_F(LogLife, RotationBetweenTwoWriteOutsOfOneReadSplitsThemWhole)
{
    touch(pend("A"));
    touch(pend("B"));
    // Enough trace to fill the trace's buffer, and with it the pipe.
    std::string input = "\027A\n";
    std::string want = input + located(pend("A"));
    for (const auto& name : numbered("M", 1500)) {
        input += "\x17" + name + "\n";
        want += "\x17" + name + "\n" + notFound(pend(name));
    }
    input += "\027B\n";
    want += "\027B\n" + located(pend("B"));
    int tracePipe[2];
    ASSERT_EQ(pipe2(tracePipe, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(tracePipe[0], F_SETPIPE_SZ, 4096), 4096) << std::strerror(errno);
    Options o;
    o.in = inputFile(input);
    o.out = tracePipe[1];
    Child c = start(o);
    close(tracePipe[1]);
    // Input and log never wait: asleep, the run waits to write the trace.
    ASSERT_TRUE(eventually([&] { return sleeping(c.pid); }));
    const std::string before = fileOf(c, ACKLOG);
    ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
    EXPECT_NE(readRest(tracePipe[0]), "");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(tracePipe[0]);
    close(o.in);
    const std::string after = fileOf(c, ACKLOG);
    EXPECT_EQ(fileOf(c, ROTATED), before) << "the old file took more after the rotation";
    EXPECT_TRUE(before + after == want);
    EXPECT_NE(after.find(located(pend("B"))), std::string::npos);
    EXPECT_FALSE(exists(pend("A")) || exists(pend("B")));
}

// A FIFO log is the same FIFO for the whole run, whatever its name.
TEST_F(LogLife, FifoLogRenamedAwayIsNotOpenedAgain)
{
    ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0);
    std::string got;
    std::thread reader([&got] {
        const int fd = open(ACKLOG.c_str(), O_RDONLY | O_CLOEXEC);
        got = readRest(fd);
        close(fd);
    });
    Child c = start({});
    std::string out;
    send(c, "\027A\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
    send(c, "two\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    reader.join();
    close(c.out);
    EXPECT_EQ(withStampsNamed(got, c.started, std::time(nullptr)),
              "\027A\n" + notFound(pend("A")) + "two\n");
    EXPECT_FALSE(exists(ACKLOG));
}

// The sizes of the writes that strace -y shows into the file at path.
std::vector<std::size_t> writesInto(const std::string& traced, const std::string& path)
{
    std::istringstream in(readFile(traced));
    std::vector<std::size_t> sizes;
    // A write that a signal cut before it wrote anything (= ? ERESTARTSYS,
    // the SIGIO of a change on the log's way) is made again: not counted.
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.rfind("= ");
        if (line.find("<" + path + ">") != std::string::npos && eq != std::string::npos &&
            std::isdigit(static_cast<unsigned char>(line[eq + 2])) != 0)
            sizes.push_back(std::stoul(line.substr(eq + 2)));
    }
    return sizes;
}

// A FIFO takes the path of a file log: from the reopen on, every write
// into it holds at most PIPE_BUF bytes and ends at a line's end, the
// bytes gathered for the file before it included.
TEST_F(LogLife, FifoThatTakesThePathOfAFileLogGetsOnlySmallWrites)
{
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to see the writes";
    const std::string traced = IO_DIR + "/strace";
    Options o;
    underStrace(o, {"-y", "-s", "0", "-e", "trace=write,writev", "-o", traced});
    Child c = start(o);
    ASSERT_TRUE(eventually([] { return exists(ACKLOG); }));
    ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::string input;
    for (int i = 0; input.size() < std::size_t{300} * 1024; ++i)
        input += std::string(20 + i % 300, static_cast<char>('a' + i % 26)) + "\n";
    // Read once the run holds the FIFO open: without a writer, a read ends.
    std::string drained;
    std::thread drain([&] {
        if (eventually([&] { return bytesIn(reader) > 0; }))
            drained = readRest(reader);
    });
    send(c, input);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    drain.join();
    close(reader);
    close(c.out);
    EXPECT_TRUE(drained == input);
    const auto sizes = writesInto(traced, ACKLOG);
    std::size_t total = 0;
    for (const std::size_t n : sizes) {
        EXPECT_LE(n, std::size_t{PIPE_BUF});
        total += n;
        EXPECT_EQ(input[total - 1], '\n') << "a write that ends inside a line, at " << total;
    }
    EXPECT_EQ(total, input.size());
}

class Unwritable : public AsOtherUser<LogLife> {
protected:
    void SetUp() override
    {
        AsOtherUser::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_EQ(chmod(PENDDIR.c_str(), 0777), 0);
    }
};

// The log is renamed away, or removed, while its directory takes no new
// file; the path is opened anew as soon as the directory takes one again.
// A renamed file still has a name and takes what comes meanwhile, and
// the files of its records go.  A removed one has none: what would go
// into it is lost, the files stay pending, and the run ends with 255.
// Either way the failed open is told once.
struct ReopenCase {
    const char* label;
    int (*rotate)(const char*);  // given the log's path
    int status;
    std::string meanwhile;  // what the old file holds at the end
    bool removed;           // whether the file named meanwhile goes
};

const std::vector<ReopenCase> REOPEN_CASES = {
    {"RenamedAway", [](const char* log) { return rename(log, ROTATED.c_str()); }, 0,
     "one\ntwo\n\027A\n" + located(pend("A")), true},
    {"Removed", unlink, 255, "", false},
};

class ReopenFails : public Unwritable, public testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenFails, FileWithANameTakesTheWriteOutsAndOneWithoutLosesThem)
{
    const ReopenCase& k = GetParam();
    touch(pend("A"));
    touch(pend("B"));
    const int err = errorFile();
    Options o;
    o.unprivileged = true;
    o.err = err;
    Child c = start(o);
    std::string out;
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "one\n", ACKLOG, "one\n"));
    ASSERT_EQ(k.rotate(ACKLOG.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(LOG_DIR.c_str(), 0555), 0);
    send(c, "two\n\027A\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    EXPECT_FALSE(exists(ACKLOG));
    ASSERT_EQ(chmod(LOG_DIR.c_str(), 01777), 0);
    const std::string later = "three\n\027B\n";
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, later, ACKLOG, later + located(pend("B"))));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), k.status);
    close(c.out);
    if (!k.meanwhile.empty()) {
        EXPECT_EQ(fileOf(c, ROTATED), k.meanwhile);
    }
    EXPECT_EQ(fileOf(c, ACKLOG), later + located(pend("B")));
    EXPECT_EQ(exists(pend("A")), !k.removed);
    EXPECT_FALSE(exists(pend("B")));
    const std::string said = errorsIn(err);
    const std::string denied = "ackSweep: " + ACKLOG + ": Permission denied\n";
    EXPECT_EQ(said.substr(0, denied.size()), denied);
    EXPECT_EQ(said.find(denied, 1), std::string::npos) << said;
    close(err);
}

INSTANTIATE_TEST_SUITE_P(Log, ReopenFails, testing::ValuesIn(REOPEN_CASES), label);

// A reopen that fails, then works, then fails again is told once: the
// second episode leaves its bytes in the file renamed away, silently.
TEST_F(Unwritable, ReopenThatFailsAgainAfterWorkingIsNotToldAgain)
{
    const int err = errorFile();
    Options o;
    o.unprivileged = true;
    o.err = err;
    Child c = start(o);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "one\n", ACKLOG, "one\n"));
    ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
    ASSERT_EQ(chmod(LOG_DIR.c_str(), 0555), 0);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "two\n", ROTATED, "one\ntwo\n"));
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "three\n", ROTATED, "one\ntwo\nthree\n"));
    EXPECT_FALSE(exists(ACKLOG));
    ASSERT_EQ(chmod(LOG_DIR.c_str(), 01777), 0);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "four\n", ACKLOG, "four\n"));
    const std::string rotatedAgain = LOG_DIR + "/vesk_ack.log.2";
    ASSERT_EQ(rename(ACKLOG.c_str(), rotatedAgain.c_str()), 0);
    ASSERT_EQ(chmod(LOG_DIR.c_str(), 0555), 0);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "five\n", rotatedAgain, "four\nfive\n"));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0) << "a failed reopen loses nothing";
    close(c.out);
    EXPECT_EQ(readFile(ROTATED), "one\ntwo\nthree\n");
    EXPECT_EQ(readFile(rotatedAgain), "four\nfive\n");
    EXPECT_FALSE(exists(ACKLOG));
    EXPECT_EQ(errorsIn(err), "ackSweep: " + ACKLOG + ": Permission denied\n");
    close(err);
}

// The system calls of a run, as strace writes them: one line each.
std::vector<std::string> traceCalls(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);)
        calls.push_back(line);
    return calls;
}

// Walks the calls of a durable run and gives back every removal that
// came while some byte written to the log, or a directory entry that an
// open of the log depends on, was not yet on stable storage: after each
// open, every directory of onTheWay.  removals counts all removals.
std::vector<std::string> removalsBeforeSync(const std::vector<std::string>& calls,
                                            const std::set<std::string>& onTheWay, int* removals)
{
    static const std::regex call(R"(^(?:\d+ +)?(\w+)\((\d+|AT_FDCWD)?[, ]*(.*)\) += (-?\d+))");
    std::map<int, long> unsynced;  // log descriptor -> bytes written since its last sync
    long closedUnsynced = 0;       // bytes of log descriptors closed unsynced
    std::map<int, std::string> dirs;
    std::set<std::string> dirsUnsynced;
    std::vector<std::string> early;
    for (const auto& line : calls) {
        std::smatch m;
        if (!std::regex_search(line, m, call))
            continue;
        const std::string name = m[1];
        const int fd = m[2].matched && m[2] != "AT_FDCWD" ? std::stoi(m[2]) : -1;
        const std::string args = m[3];
        const long rc = std::stol(m[4]);
        if (name == "openat" && rc >= 0 && args.starts_with("\"" + ACKLOG + "\"")) {
            unsynced[static_cast<int>(rc)] = 0;
            dirsUnsynced = onTheWay;
        } else if (name == "openat" && rc >= 0 && args.find("O_DIRECTORY") != std::string::npos) {
            dirs[static_cast<int>(rc)] = args.substr(1, args.find('"', 1) - 1);
        } else if ((name == "write" || name == "writev") && rc > 0 && unsynced.count(fd) != 0) {
            unsynced[fd] += rc;
        } else if ((name == "fdatasync" || name == "fsync") && rc == 0) {
            if (const auto it = unsynced.find(fd); it != unsynced.end())
                it->second = 0;
            if (const auto it = dirs.find(fd); name == "fsync" && it != dirs.end())
                dirsUnsynced.erase(it->second);
        } else if (name == "close" && rc == 0) {
            if (unsynced.count(fd) != 0)
                closedUnsynced += unsynced[fd];
            unsynced.erase(fd);
            dirs.erase(fd);
        } else if (name == "unlinkat" && rc == 0) {
            ++*removals;
            long pending = closedUnsynced;
            for (const auto& open : unsynced)
                pending += open.second;
            if (pending != 0 || !dirsUnsynced.empty())
                early.push_back(line);
        }
    }
    return early;
}

// The log a durable run starts with, where its file then lies, and the
// directories on the way there beneath the tree.
struct DurableCase {
    const char* label;
    void (*setUp)();
    std::string fileDir;
    std::set<std::string> dirs;
    bool procHidden = false;  // /proc shows the run none of its descriptors
};

const std::string ELSEWHERE = OUTSIDE + "/elsewhere.log";
const std::string MID = ROOT + "/mid";

const std::vector<DurableCase> DURABLE_CASES = {
    {"LogMadeByTheRun", [] {}, LOG_DIR, {LOG_DIR}},
    {"LogThatExisted", [] { writeFile(ACKLOG, "old\n"); }, LOG_DIR, {LOG_DIR}},
    {"LinkToAFileTheRunMakesElsewhere",
     [] { ASSERT_EQ(symlink(ELSEWHERE.c_str(), ACKLOG.c_str()), 0); },
     OUTSIDE,
     {LOG_DIR, OUTSIDE}},
    {"LinkToAFileThatExistsElsewhere",
     [] {
         writeFile(ELSEWHERE, "old\n");
         ASSERT_EQ(symlink(ELSEWHERE.c_str(), ACKLOG.c_str()), 0);
     },
     OUTSIDE,
     {LOG_DIR, OUTSIDE}},
    // Where the open file lies is then found from the path.
    {"LinkWhereProcShowsNoDescriptors",
     [] { ASSERT_EQ(symlink(ELSEWHERE.c_str(), ACKLOG.c_str()), 0); },
     OUTSIDE,
     {LOG_DIR, OUTSIDE},
     true},
    {"ChainOfTwoLinks",
     [] {
         ASSERT_EQ(mkdir(MID.c_str(), 0755), 0);
         ASSERT_EQ(symlink((MID + "/hop.log").c_str(), ACKLOG.c_str()), 0);
         ASSERT_EQ(symlink(ELSEWHERE.c_str(), (MID + "/hop.log").c_str()), 0);
     },
     OUTSIDE,
     {LOG_DIR, MID, OUTSIDE}},
    {"LogDirectoryThatIsALink",
     [] {
         ASSERT_EQ(rmdir(LOG_DIR.c_str()), 0);
         ASSERT_EQ(symlink(OUTSIDE.c_str(), LOG_DIR.c_str()), 0);
     },
     OUTSIDE,
     {ROOT, OUTSIDE}},
};

class DurableOrder : public LogLife, public testing::WithParamInterface<DurableCase> {};

// Under strace, through a pipe, with the log opened anew half-way (a file
// that another process made just before): every removal comes after the
// sync of all the log bytes before it and, after each open of the log,
// of every directory on the way to it from "/", whoever made them.
TEST_P(DurableOrder, EveryRemovalComesAfterTheSyncOfItsRecordAndOfTheLogsDirectories)
{
    const DurableCase& k = GetParam();
    if (k.procHidden && !asRoot())
        GTEST_SKIP() << "needs root to mount over /proc in a private mount namespace";
    ASSERT_NO_FATAL_FAILURE(k.setUp());
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("D" + std::to_string(i));
        touch(pend(names.back()));
    }
    const std::string calls = IO_DIR + "/calls";
    Options o;
    const char* const traced = "trace=openat,write,writev,fdatasync,fsync,close,unlinkat";
    underStrace(o, {"-f", "-s", "256", "-o", calls, "-e", traced});
    if (k.procHidden) {
        o.via.insert(o.via.begin(), {"/usr/bin/unshare", "-m"});
        for (const char* arg : {"/bin/sh", "-c", "mount -t tmpfs none /proc/$$/fd && exec \"$0\""})
            o.via.emplace_back(arg);
    }
    o.bin = DURABLE_BIN;
    Child c = start(o);
    std::string input;
    for (int i = 0; i < 20; ++i)
        input += "line " + std::to_string(i) + "\n\x17" + names[i] + "\n";
    // The old file ends with lines that no removal has synced yet.
    input += "no marker after the last one\n";
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, input, ACKLOG, "no marker after the last one\n"));
    // Rotated: the file renamed, a new one made in its place.
    const std::string file = std::filesystem::canonical(ACKLOG).string();
    const std::string made = k.fileDir + "/new.log";
    ASSERT_EQ(rename(file.c_str(), (k.fileDir + "/rotated").c_str()), 0);
    writeFile(made, "");
    if (std::filesystem::is_symlink(ACKLOG)) {
        // The last link of a chain now leads to the new file.
        std::string link = ACKLOG;
        while (std::filesystem::is_symlink(std::filesystem::read_symlink(link)))
            link = std::filesystem::read_symlink(link);
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(symlink(made.c_str(), link.c_str()), 0);
    } else {
        ASSERT_EQ(rename(made.c_str(), ACKLOG.c_str()), 0);
    }
    input.clear();
    for (int i = 20; i < 40; ++i)
        input += "line " + std::to_string(i) + "\n\x17" + names[i] + "\nNOSUCH\n";
    send(c, input);
    ASSERT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    int removals = 0;
    // Every directory from "/" down to the tree is on the way too.
    std::set<std::string> onTheWay = k.dirs;
    for (std::string dir = ROOT; dir != "/";) {
        onTheWay.insert(dir);
        dir = std::filesystem::path(dir).parent_path().string();
    }
    onTheWay.insert("/");
    EXPECT_EQ(removalsBeforeSync(traceCalls(calls), onTheWay, &removals),
              std::vector<std::string>{});
    EXPECT_EQ(removals, 40);
    for (const auto& name : names)
        EXPECT_FALSE(exists(pend(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(Log, DurableOrder, testing::ValuesIn(DURABLE_CASES), label);

// The log renamed into another directory between the write-out of a
// located record and the syncs before its removal (strace holds the sync
// of the log up): the record is in the file opened, so the directory
// where that lies now is synced before the removal, and the path that
// leads nowhere for that moment is no failed sync.
TEST_F(LogLife, DurableLogRenamedAwayBeforeItsSyncsHasItsNewDirectorySynced)
{
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to hold the sync up";
    touch(pend("A"));
    const std::string calls = IO_DIR + "/calls";
    const std::string moved = OUTSIDE + "/moved.log";
    Options o;
    o.via = {STRACE, "-qq",
             "-o",   calls,
             "-e",   "trace=openat,fsync,fdatasync,unlinkat",
             "-e",   "inject=fdatasync:delay_enter=1000000",
             "--"};
    // The confined run is checked in confine_test.
    o.bin = DURABLE_UNCONFINED_BIN;
    o.env = {LEAK_CHECK_OFF};
    Child c = start(o);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "\027A\n", ACKLOG, located(pend("A"))));
    ASSERT_EQ(rename(ACKLOG.c_str(), moved.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    EXPECT_FALSE(exists(pend("A")));
    EXPECT_EQ(fileOf(c, moved), "\027A\n" + located(pend("A")));
    static const std::regex opened(
        R"re(openat\(AT_FDCWD, "([^"]*)", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\) += (\d+))re");
    static const std::regex synced(R"(^(?:\d+ +)?fsync\((\d+)\) += 0)");
    std::map<std::string, std::string> dirOf;  // descriptor -> directory
    std::vector<std::string> syncedDirs;
    for (const std::string& line : traceCalls(calls)) {
        std::smatch m;
        if (std::regex_search(line, m, opened))
            dirOf[m[2]] = m[1];
        else if (std::regex_search(line, m, synced))
            syncedDirs.push_back(dirOf[m[1]]);
        else if (line.find("unlinkat(") != std::string::npos)
            break;
    }
    EXPECT_EQ(std::count(syncedDirs.begin(), syncedDirs.end(), OUTSIDE), 1)
        << "directories synced before the removal: " << testing::PrintToString(syncedDirs);
}

// A sync or close of the log that fails, made to fail by strace for the
// one file it names: before a removal, that file stays pending; of the
// old file at a rotation, the files go on being settled in the new one;
// either way the run ends with 255.
struct FailureCase {
    const char* label;
    std::string path;  // what strace makes the call fail for
    std::string call;
    bool rotate;  // the log is renamed away between the two markers
    bool keeps;   // the files of both markers stay pending
};

const std::vector<FailureCase> FAILURE_CASES = {
    {"SyncBeforeARemoval", ACKLOG, "fdatasync", false, true},
    {"SyncOfTheLogsDirectory", LOG_DIR, "fsync", false, true},
    {"SyncOfTheOldFileAtARotation", ROTATED, "fdatasync", true, false},
    {"CloseOfTheOldFileAtARotation", ROTATED, "close", true, false},
    {"CloseOfTheLogAtTheEnd", ACKLOG, "close", false, false},
};

class FailingCall : public LogLife, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailingCall, KeepsItsFilesPendingOrEndsWith255)
{
    const FailureCase& k = GetParam();
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to make the call fail";
    touch(pend("A"));
    touch(pend("B"));
    Options o;
    underStrace(o, {"-o", "/dev/null", "-P", k.path, "-e", "trace=" + k.call, "-e",
                    "inject=" + k.call + ":error=EIO"});
    o.bin = DURABLE_BIN;
    const std::string errPath = IO_DIR + "/stderr";
    o.err = errorFile();
    Child c = start(o);
    std::string out;
    send(c, "\027A\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    if (k.rotate) {
        ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
    }
    send(c, "\027B\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("B"))));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 255);
    close(c.out);
    EXPECT_EQ(exists(pend("A")), k.keeps);
    EXPECT_EQ(exists(pend("B")), k.keeps);
    EXPECT_NE(readFile(errPath).find("Input/output error"), std::string::npos);
    close(o.err);
}

INSTANTIATE_TEST_SUITE_P(Log, FailingCall, testing::ValuesIn(FAILURE_CASES), label);

// A durable build whose log is neither a file nor a FIFO or socket (a
// link to /dev/null): nothing can be synced, so nothing is, and the files
// go as in a normal build.
TEST_F(LogLife, DurableBuildWithALogThatIsADeviceStillRemoves)
{
    ASSERT_EQ(symlink("/dev/null", ACKLOG.c_str()), 0);
    touch(pend("A"));
    Options o;
    o.bin = DURABLE_BIN;
    const Result r = runSweep("\027A\n", o);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(pend("A")));
}

// The same input over the same tree gives the same log in both builds.
TEST_F(LogLife, DurableBuildWritesTheLogOfTheNormalBuild)
{
    std::string input;
    const auto makeTree = [] {
        for (const char* name : {"A", "B", "C"})
            touch(pend(name));
        ASSERT_EQ(mkdir(pend("DIR").c_str(), 0755), 0);
    };
    for (const char* name : {"A", "MISSING", "DIR", "B", "../x", "C", "A"})
        input += std::string("text\n\x17") + name + "\n";
    input += "\027C no line feed";
    std::map<std::string, Result> got;
    for (const std::string& bin : {std::string(SANDBOX_BIN), std::string(DURABLE_BIN)}) {
        makeTree();
        Options o;
        o.bin = bin;
        got[bin] = runSweep(input, o);
        EXPECT_EQ(exitCode(got[bin].status), 0) << bin;
        for (const char* name : {"A", "B", "C"})
            EXPECT_FALSE(exists(pend(name))) << bin << ": " << name;
        ASSERT_EQ(rmdir(pend("DIR").c_str()), 0);
        ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    }
    const Result& normal = got[SANDBOX_BIN];
    const Result& durable = got[DURABLE_BIN];
    EXPECT_EQ(durable.log, normal.log);
    EXPECT_EQ(durable.out, normal.out);
    EXPECT_EQ(durable.err, "");
    EXPECT_NE(normal.log.find(located(pend("C"))), std::string::npos);
}

// Only a file can be synced: a durable build with a FIFO log leaves the
// records to its reader and still removes.
TEST_F(LogLife, DurableBuildWithAFifoLogStillRemoves)
{
    ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0);
    touch(pend("A"));
    std::string got;
    std::thread reader([&got] {
        const int fd = open(ACKLOG.c_str(), O_RDONLY | O_CLOEXEC);
        got = readRest(fd);
        close(fd);
    });
    Options o;
    o.bin = DURABLE_BIN;
    Child c = start(o);
    send(c, "\027A\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    reader.join();
    close(c.out);
    EXPECT_EQ(withStampsNamed(got, c.started, std::time(nullptr)), "\027A\n" + located(pend("A")));
    EXPECT_FALSE(exists(pend("A")));
}

// Each failure is told once on standard error, in the usual form, and
// standard output keeps exactly its bytes.
struct DiagnosticCase {
    const char* label;
    void (*setUp)();
    std::string input;
    std::vector<std::string> via;
    std::vector<int> closed;
    int status;
    std::string out;
    std::string err;
    std::string bin = SANDBOX_BIN;
    std::vector<std::string> env = {};
};

// A durable run whose syncs of the log fail, and with them its closes
// if given (of the log only: -P), under strace; the sanitizer's leak
// check is to be turned off.
std::vector<std::string> failingSyncs(bool closesFail)
{
    std::vector<std::string> options = {"-o",   "/dev/null", "-P",
                                        ACKLOG, "-e",        "inject=fdatasync:error=EIO"};
    if (closesFail) {
        options.emplace_back("-e");
        options.emplace_back("inject=close:error=EIO");
    }
    return straceWith(options);
}

// The length of a record as written, with its real stamp.
std::size_t written(const std::string& record)
{
    return record.size() - std::string("STAMP").size() + std::string("MM/DD/YYYY hh:mm:ss").size();
}

const std::vector<DiagnosticCase> DIAGNOSTIC_CASES = {
    {"LogDirectoryMissing",
     [] { ASSERT_EQ(rmdir(LOG_DIR.c_str()), 0); },
     "\027ABC\n",
     {},
     {},
     255,
     "Unable to open " + ACKLOG + " for writing \n",
     "ackSweep: " + ACKLOG + ": No such file or directory\n"},
    {"LogOnAFullDevice",
     [] {
         ASSERT_EQ(symlink("/dev/full", ACKLOG.c_str()), 0);
         touch(pend("ABC"));
     },
     "line\n\027ABC\n",
     {},
     {},
     255,
     trace(pend("ABC")),
     "ackSweep: " + ACKLOG + ": No space left on device\nackSweep: " + ACKLOG + ": " +
         std::to_string(10 + written(located(pend("ABC")))) + " bytes lost\n"},
    // The limit binds standard error too, which stays below it.
    {"LogAtTheFileSizeLimit",
     [] {},
     std::string(1099, '-') + "\n",
     {"/usr/bin/prlimit", "--fsize=1000", "--"},
     {},
     255,
     "",
     "ackSweep: " + ACKLOG + ": File too large\nackSweep: " + ACKLOG + ": 100 bytes lost\n"},
    {"StandardErrorClosed",
     [] { ASSERT_EQ(symlink("/dev/full", ACKLOG.c_str()), 0); },
     "\027ABC\n",
     {},
     {2},
     255,
     trace(pend("ABC")),
     ""},
    {"PendingDirectoryMissing",
     [] { ASSERT_EQ(rmdir(PENDDIR.c_str()), 0); },
     "\027ABC\n\027DEF\n",
     {},
     {},
     0,
     trace(pend("ABC")) + trace(pend("DEF")),
     "ackSweep: " + PENDDIR + ": No such file or directory\n"},
    {"PendingDirectoryIsAFile",
     [] {
         ASSERT_EQ(rmdir(PENDDIR.c_str()), 0);
         writeFile(PENDDIR, "");
     },
     "\027ABC\n",
     {},
     {},
     0,
     trace(pend("ABC")),
     "ackSweep: " + PENDDIR + ": Not a directory\n"},
    // However many removals it holds up; their files stay.
    // A run whose markers were settled, and whose last write-out alone was
    // lost (the log's second writev), did not keep its input.
    {"LastWriteOutLost",
     [] { touch(pend("A")); },
     "\027A\nlast\n",
     straceWith({"-o", "/dev/null", "-P", ACKLOG, "-e", "inject=writev:error=EIO:when=2"}),
     {},
     255,
     trace(pend("A")),
     "ackSweep: " + ACKLOG + ": Input/output error\nackSweep: " + ACKLOG + ": 5 bytes lost\n",
     SANDBOX_BIN,
     {LEAK_CHECK_OFF}},
    {"DurableLogWhoseSyncFails",
     [] {
         for (const char* name : {"A", "B", "C"})
             touch(pend(name));
     },
     markersFor({"A", "B", "C"}),
     failingSyncs(false),
     {},
     255,
     trace(pend("A")) + trace(pend("B")) + trace(pend("C")),
     "ackSweep: " + ACKLOG + ": Input/output error\n",
     DURABLE_BIN,
     {LEAK_CHECK_OFF}},
    {"DurableLogWhoseSyncAndCloseFail",
     [] { touch(pend("A")); },
     markersFor({"A"}),
     failingSyncs(true),
     {},
     255,
     trace(pend("A")),
     "ackSweep: " + ACKLOG + ": Input/output error\n",
     DURABLE_BIN,
     {LEAK_CHECK_OFF}},
};

class Diagnostic : public LogLife, public testing::WithParamInterface<DiagnosticCase> {};

TEST_P(Diagnostic, IsToldOnceOnStandardError)
{
    const DiagnosticCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(k.setUp());
    Options o;
    o.via = k.via;
    o.closed = k.closed;
    o.bin = k.bin;
    o.env = k.env;
    const Result r = runSweep(k.input, o);
    EXPECT_EQ(exitCode(r.status), k.status);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
}

INSTANTIATE_TEST_SUITE_P(Failures, Diagnostic, testing::ValuesIn(DIAGNOSTIC_CASES), label);

// A standard error that takes nothing now holds nothing up: the
// diagnostic is dropped whole and the run goes on.  Each kind is shared
// with its reader, whose end the test keeps.
struct FullErrorCase {
    const char* label;
    // Makes the descriptor for standard error; *reader is the other end.
    // cppcheck-suppress unusedStructMember ; called through the test's parameter
    int (*make)(int* reader);
};

// A pipe filled with writes that each leave less room in their page than
// a diagnostic takes.
int fullPipe(int* reader)
{
    int p[2] = {-1, -1};
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096 - 30, 'p');
    while (write(p[1], block.data(), block.size()) > 0) {
    }
    fcntl(p[1], F_SETFL, 0);
    *reader = p[0];
    return p[1];
}

int fullSocket(int* reader)
{
    int s[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
        return -1;
    const std::string block(4096, 's');
    while (send(s[1], block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    *reader = s[0];
    return s[1];
}

// A terminal whose output is stopped, as Ctrl-S stops it.
int pausedTerminal(int* reader)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || tcflow(slave, TCOOFF) != 0)
        return -1;
    *reader = master;
    return slave;
}

const FullErrorCase FULL_ERROR_CASES[] = {
    {"Pipe", fullPipe},
    {"Socket", fullSocket},
    {"PausedTerminal", pausedTerminal},
};

class FullError : public LogLife, public testing::WithParamInterface<FullErrorCase> {};

TEST_P(FullError, DiagnosticIsDroppedAndTheRunGoesOn)
{
    ASSERT_EQ(rmdir(PENDDIR.c_str()), 0);
    int reader = -1;
    const int err = GetParam().make(&reader);
    ASSERT_GE(err, 0) << std::strerror(errno);
    Options o;
    o.in = inputFile("\027A\nline\n");
    o.err = err;
    Child c = start(o);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 0) << "the diagnostic held the run up";
    EXPECT_EQ(readRest(c.out), trace(pend("A")));
    EXPECT_EQ(logOf(c), "\027A\n" + notFound(pend("A")) + "line\n");
    tcflow(err, TCOON);
    close(err);
    EXPECT_EQ(takeAll(reader).find("ackSweep"), std::string::npos) << "a diagnostic was torn";
    close(reader);
    close(o.in);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(StandardError, FullError, testing::ValuesIn(FULL_ERROR_CASES), label);

// The pending directory is checked at the run's first marker only: one
// gone later is the records' to tell.
TEST_F(LogLife, PendingDirectoryGoneAfterTheFirstMarkerIsNotTold)
{
    touch(pend("A"));
    Options o;
    o.err = errorFile();
    Child c = start(o);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "\027A\n", ACKLOG, located(pend("A"))));
    ASSERT_EQ(rmdir(PENDDIR.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "\027B\n", ACKLOG, notFound(pend("B"))));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    EXPECT_EQ(readFile(IO_DIR + "/stderr"), "");
    close(o.err);
    close(c.out);
}

// One cause that fails both the open anew and the sync of a durable
// log is one line: the log's directory renamed away, where /proc shows
// the run none of its descriptors, so that the path is all it has to
// sync by.  The open anew fails, the write-out goes into the old file,
// whose way cannot be synced: its file stays pending, exit 255.
TEST_F(LogLife, OneCauseThatFailsAnOpenAndASyncIsToldOnce)
{
    if (!asRoot())
        GTEST_SKIP() << "needs root to mount over /proc in a private mount namespace";
    touch(pend("A"));
    const std::string errPath = IO_DIR + "/stderr";
    const std::string away = ROOT + "/logs.old";
    Options o;
    o.bin = DURABLE_BIN;
    o.err = errorFile();
    o.via = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             "mount -t tmpfs none /proc/$$/fd && exec \"$0\""};
    Child c = start(o);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "one\n", ACKLOG, "one\n"));
    ASSERT_EQ(rename(LOG_DIR.c_str(), away.c_str()), 0) << std::strerror(errno);
    send(c, "\027A\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 255);
    EXPECT_EQ(readFile(errPath), "ackSweep: " + ACKLOG + ": No such file or directory\n");
    EXPECT_TRUE(exists(pend("A")));
    EXPECT_EQ(fileOf(c, away + "/vesk_ack.log"), "one\n\027A\n" + located(pend("A")));
    close(o.err);
    close(c.out);
}

// The first lost write is told while the run still reads, not at its end.
TEST_F(LogLife, FirstLostWriteIsToldWhenItHappens)
{
    ASSERT_EQ(symlink("/dev/full", ACKLOG.c_str()), 0);
    const std::string errPath = IO_DIR + "/stderr";
    Options o;
    o.err = errorFile();
    Child c = start(o);
    send(c, "one\n");
    const std::string told = "ackSweep: " + ACKLOG + ": No space left on device\n";
    EXPECT_TRUE(eventually([&] { return readFile(errPath) == told; })) << readFile(errPath);
    send(c, "two\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 255);
    EXPECT_EQ(readFile(errPath), told + "ackSweep: " + ACKLOG + ": 8 bytes lost\n");
    close(o.err);
    close(c.out);
}

TEST_F(Unwritable, PendingDirectoryThatTakesNoRemovalIsToldOnce)
{
    touch(pend("ABC"));
    ASSERT_EQ(chmod(PENDDIR.c_str(), 0555), 0);
    Options o;
    o.unprivileged = true;
    const Result r = runSweep("\027ABC\n\027ABC\n", o);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.err, "ackSweep: " + PENDDIR + ": Permission denied\n");
    EXPECT_EQ(r.log, "\027ABC\n" + located(pend("ABC")) +
                         notRemoved(pend("ABC"), "Permission denied") + "\027ABC\n" +
                         located(pend("ABC")) + notRemoved(pend("ABC"), "Permission denied"));
}

// The log taken away again and again under dense markers: after every
// third write into it the test takes it (removed, or replaced by a new
// file renamed over it) while the run is held just after that write, the
// moment between a record's write-out and its removal.  The test keeps a
// read descriptor of each file it took, not a link, so that a file taken
// has no name left.  One inotify queue orders the takes and the removals
// as they happened: each removed file's located record must be in a file
// that still had a name at its removal.
struct TakenCase {
    const char* label;
    bool durable;
    bool replaced;  // a new file renamed over the log, rather than its removal
};

const std::vector<TakenCase> TAKEN_CASES = {
    {"Removed", false, false},
    {"Replaced", false, true},
    {"RemovedDurable", true, false},
    {"ReplacedDurable", true, true},
};

class TakenLog : public LogLife, public testing::WithParamInterface<TakenCase> {};

// What the journal showed, in its order: a log file taken, or a pending
// file removed.
struct Event {
    bool taken = false;
    std::string removed;
};

// The removed files whose located record is in none of the files that
// still had a name at the removal: those taken after it (logs, in the
// order taken) and the last.
std::vector<std::string> removedWithoutANamedRecord(const std::vector<Event>& events,
                                                    const std::vector<std::string>& logs,
                                                    const std::string& last)
{
    std::vector<std::string> orphans;
    std::size_t before = 0;  // files taken before this event
    for (const auto& e : events) {
        if (e.taken) {
            ++before;
            continue;
        }
        const std::string record = located(pend(e.removed));
        bool named = last.find(record) != std::string::npos;
        for (std::size_t i = before; i < logs.size() && !named; ++i)
            named = logs[i].find(record) != std::string::npos;
        if (!named)
            orphans.push_back(e.removed);
    }
    return orphans;
}

TEST_P(TakenLog, NoRemovalFollowsARecordInAFileWithoutAName)
{
    const TakenCase& k = GetParam();
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to hold the run after each write";
    const std::vector<std::string> names = numbered("T", 150);
    touchAll(names);
    std::string input;
    for (const auto& name : names)
        input += "filler one\nfiller two\nfiller three\nfiller four\nfiller five\n"
                 "filler six\nfiller seven\nfiller eight\nfiller nine\n\x17" +
                 name + "\n";
    writeFile(ACKLOG, "");
    Journal journal({{LOG_DIR, IN_MODIFY | IN_DELETE | IN_MOVED_TO}, {PENDDIR, IN_DELETE}});
    ASSERT_EQ(journal.error(), "");
    const int in = inputFile(input);
    Options o;
    o.in = in;
    o.bin = k.durable ? DURABLE_BIN : SANDBOX_BIN;
    o.env = {LEAK_CHECK_OFF};
    // Only the writes stop under the tracer; each is held 2 ms after it.
    o.via = {STRACE, "-f",
             "-qq",  "--seccomp-bpf",
             "-o",   "/dev/null",
             "-e",   "trace=writev,write",
             "-e",   "inject=writev,write:delay_exit=2000"};
    Child c = start(o);
    const std::string logName = std::filesystem::path(ACKLOG).filename().string();
    // The log taken while the run is held after a write: kept open, with
    // no name left, or with a new file renamed over its name.
    std::vector<int> kept;
    const auto take = [&] {
        const int held = open(ACKLOG.c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0)
            return;  // taken already, not yet made anew
        kept.push_back(held);
        if (k.replaced) {
            const std::string fresh = LOG_DIR + "/fresh";
            writeFile(fresh, "");
            ASSERT_EQ(rename(fresh.c_str(), ACKLOG.c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(unlink(ACKLOG.c_str()), 0) << std::strerror(errno);
        }
    };
    std::vector<Event> events;
    int writes = 0;
    bool ended = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::vector<WayEvent> read = journal.next(1);
        if (read.empty() && ended)
            break;
        if (!ended && waitpid(c.pid, &status, WNOHANG) == c.pid)
            ended = true;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run never ended";
        const int writesBefore = writes;
        for (const WayEvent& e : read) {
            if (e.dir == PENDDIR)
                events.push_back({false, e.name});
            else if (e.name == logName && (e.mask & (IN_DELETE | IN_MOVED_TO)) != 0)
                events.push_back({true, ""});
            else if (e.name == logName && (e.mask & IN_MODIFY) != 0)
                ++writes;
        }
        // After every third write, once per read.
        if (!ended && writes / 3 > writesBefore / 3) {
            ASSERT_NO_FATAL_FAILURE(take());
        }
    }
    close(in);
    close(c.out);
    EXPECT_EQ(exitCode(status), 0);
    // The takes in the journal's order are the descriptors' order.
    const auto taken =
        std::count_if(events.begin(), events.end(), [](const Event& e) { return e.taken; });
    ASSERT_EQ(taken, static_cast<std::ptrdiff_t>(kept.size()));
    EXPECT_GT(taken, 10) << "the log was hardly ever taken";
    std::vector<std::string> logs;
    for (const int fd : kept) {
        lseek(fd, 0, SEEK_SET);
        logs.push_back(withStampsNamed(readRest(fd), c.started, std::time(nullptr)));
        close(fd);
    }
    EXPECT_EQ(removedWithoutANamedRecord(events, logs, fileOf(c, ACKLOG)),
              std::vector<std::string>{});
    for (const auto& name : names)
        EXPECT_FALSE(exists(pend(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(Log, TakenLog, testing::ValuesIn(TAKEN_CASES), label);

// The process that strace (c) runs: the run itself.
pid_t runUnder(const Child& c)
{
    const std::string children =
        readFile("/proc/" + std::to_string(c.pid) + "/task/" + std::to_string(c.pid) + "/children");
    return static_cast<pid_t>(std::strtol(children.c_str(), nullptr, 10));
}

// Removes path over and over, as fast as it can, until it is destroyed,
// and counts the files it removed.
class Remover {
public:
    explicit Remover(const std::string& path)
        : thread_([this, path] {
              while (!done_) {
                  if (unlink(path.c_str()) == 0)
                      ++removed_;
              }
          })
    {
    }
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;
    ~Remover()
    {
        done_ = true;
        thread_.join();
    }
    int removed() const { return removed_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> removed_{0};
    std::thread thread_;
};

class RemovedOverAndOver : public LogLife, public testing::WithParamInterface<bool> {};

// A party that may write the log's directory removes the log in a tight
// loop while markers are settled; strace holds each open of the log up
// (and only those), so that every file the run makes at the path is gone
// before it is written.  The write-out is made again a few times only:
// the first marker's settling ends by itself, its file stays pending and
// the loss is told.  A stop that comes while the second one's is made
// again ends the tries: no file is made after it, and the run ends by it
// within the bound of every stop, 255 for the bytes lost.
TEST_P(RemovedOverAndOver, TheWriteOutIsMadeAgainAFewTimesAndAStopEndsTheTries)
{
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to hold the log's opens up";
    touch(pend("A"));
    touch(pend("B"));
    const int err = errorFile();
    Options o;
    o.bin = GetParam() ? DURABLE_BIN : SANDBOX_BIN;
    o.err = err;
    underStrace(o, {"-o", "/dev/null", "-P", ACKLOG, "-e", "trace=openat", "-e",
                    "inject=openat:delay_exit=200000"});
    Child c = start(o);
    ASSERT_TRUE(eventually([&] { return exists(ACKLOG); }));
    int status = -1;
    int madeAfterStop = 0;
    {
        Remover remover(ACKLOG);
        // The open at start goes beneath the log's directory, by name, and
        // strace does not hold it up: the file it made is gone first.
        ASSERT_TRUE(eventually([&] { return remover.removed() > 0; }));
        send(c, "\027A\n");
        std::string got;
        EXPECT_TRUE(readUntil(c, got, trace(pend("A")))) << "the first marker is never settled";
        const int before = remover.removed();
        send(c, "\027B\n");
        ASSERT_TRUE(eventually([&] { return remover.removed() > before; }));
        ASSERT_EQ(kill(runUnder(c), SIGTERM), 0) << std::strerror(errno);
        const int atStop = remover.removed();
        status = waitWithin(c, HARNESS_SECONDS);
        // cppcheck-suppress duplicateExpression ; the remover counts on meanwhile
        madeAfterStop = remover.removed() - atStop;
    }
    ASSERT_NE(status, -1) << "the stop was held up";
    EXPECT_EQ(exitCode(status), 255);
    // The stop may have come just as a try began.
    EXPECT_LE(madeAfterStop, 1) << "files made at the path after the stop";
    EXPECT_TRUE(exists(pend("A")));
    EXPECT_TRUE(exists(pend("B")));
    const std::size_t lost = 2 * (3 + written(located(pend("A"))));
    EXPECT_EQ(errorsIn(err), "ackSweep: " + ACKLOG + ": No such file or directory\nackSweep: " +
                                 ACKLOG + ": " + std::to_string(lost) + " bytes lost\n");
    close(err);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Log, RemovedOverAndOver, testing::Bool(),
                         [](const auto& info) { return info.param ? "Durable" : "Normal"; });

// The log taken while the removal of a pending file is under way: strace
// holds the unlinkat up before it is made, the log is removed meanwhile
// (and its directory with it).  The record, in a file that lost its name
// after the check before the removal, is written again into the file
// the path names now; where there is none, it counts as lost.
struct WindowCase {
    const char* label;
    bool durable;
    bool directoryGone;
};

const std::vector<WindowCase> WINDOW_CASES = {
    {"LogRemoved", false, false},
    {"LogRemovedDurable", true, false},
    {"LogAndItsDirectoryRemoved", false, true},
    {"LogAndItsDirectoryRemovedDurable", true, true},
};

class RemovalWindow : public LogLife, public testing::WithParamInterface<WindowCase> {};

TEST_P(RemovalWindow, RecordGoesAgainWhereThePathLeadsNowOrCountsAsLost)
{
    const WindowCase& k = GetParam();
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to hold the removal up";
    touch(pend("A"));
    const int err = errorFile();
    Options o;
    o.bin = k.durable ? DURABLE_BIN : SANDBOX_BIN;
    o.err = err;
    underStrace(
        o, {"-o", "/dev/null", "-e", "trace=unlinkat", "-e", "inject=unlinkat:delay_enter=500000"});
    Child c = start(o);
    send(c, "\027A\n");
    // The run stops at the entry of its removal.
    const std::string removing = std::to_string(SYS_unlinkat) + " ";
    ASSERT_TRUE(eventually([&] {
        const pid_t run = runUnder(c);
        return run > 0 &&
               readFile("/proc/" + std::to_string(run) + "/syscall").starts_with(removing);
    }));
    ASSERT_EQ(unlink(ACKLOG.c_str()), 0) << std::strerror(errno);
    if (k.directoryGone) {
        ASSERT_EQ(rmdir(LOG_DIR.c_str()), 0) << std::strerror(errno);
    }
    const int status = finishWithin(c, HARNESS_SECONDS);
    EXPECT_FALSE(exists(pend("A")));
    if (k.directoryGone) {
        EXPECT_EQ(exitCode(status), 255);
        EXPECT_EQ(errorsIn(err),
                  "ackSweep: " + ACKLOG + ": No such file or directory\nackSweep: " + ACKLOG +
                      ": " + std::to_string(3 + written(located(pend("A")))) + " bytes lost\n");
    } else {
        EXPECT_EQ(exitCode(status), 0);
        EXPECT_EQ(fileOf(c, ACKLOG), "\027A\n" + located(pend("A")));
        EXPECT_EQ(errorsIn(err), "");
    }
    close(err);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Log, RemovalWindow, testing::ValuesIn(WINDOW_CASES), label);

// Every change that the run follows, played on a quiet tree.  The path
// is looked up before each write-out unless the watch of its way sees
// that nothing there changed; each row is a change the watch must see
// (or, where it cannot, the look-up that stands in for it): "two" goes
// whole into the file that the path names after the change, the file
// the path named before keeps only "one".  Where the change leaves the
// way itself changed, the watch is no longer trusted and a rotation
// that follows in the new way is followed too.
struct ChangeCase {
    const char* label;
    void (*setUp)();
    void (*change)(const Child& c);  // between "one" and "two"
    std::string file;                // where the path leads after the change
    std::string kept;                // where the path led before, still named: keeps "one"
    std::string rotatedFrom;         // then renamed away, to rotatedTo, before "three"
    std::string rotatedTo;
    std::vector<std::string> signalState;  // inherited at start (signalstate)
    bool unconfined;                       // a log directory made anew is refused to a confined run
    bool fifoReader;  // the path becomes a FIFO: "two" stays in kept, "three" goes to its reader
    bool mounts;      // needs root
};

const std::string REAL = OUTSIDE + "/real.log";
const std::string OTHER = OUTSIDE + "/other.log";
const std::string MOVED_IN = OUTSIDE + "/moved.log";
const std::string NEW_LOGS = OUTSIDE + "/newlogs";

void renameAway(const Child& /*c*/)
{
    ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0) << std::strerror(errno);
}

void sendSigio(const Child& c)
{
    ASSERT_EQ(kill(c.pid, SIGIO), 0);
    renameAway(c);
}

void removeLog(const Child& /*c*/)
{
    ASSERT_EQ(unlink(ACKLOG.c_str()), 0) << std::strerror(errno);
}

void replaceByRename(const Child& /*c*/)
{
    writeFile(LOG_DIR + "/vesk_ack.log.new", "");
    ASSERT_EQ(rename((LOG_DIR + "/vesk_ack.log.new").c_str(), ACKLOG.c_str()), 0);
}

void moveIn(const Child& /*c*/)
{
    ASSERT_EQ(rename(MOVED_IN.c_str(), ACKLOG.c_str()), 0) << std::strerror(errno);
}

void replaceLogDirectory(const Child& /*c*/)
{
    ASSERT_EQ(rename(LOG_DIR.c_str(), (ROOT + "/logs.old").c_str()), 0);
    ASSERT_EQ(mkdir(LOG_DIR.c_str(), 0755), 0);
}

void renameLinkTarget(const Child& /*c*/)
{
    ASSERT_EQ(rename(REAL.c_str(), (REAL + ".0").c_str()), 0);
}

void repointLink(const Child& /*c*/)
{
    ASSERT_EQ(symlink(OTHER.c_str(), (ACKLOG + ".new").c_str()), 0);
    ASSERT_EQ(rename((ACKLOG + ".new").c_str(), ACKLOG.c_str()), 0);
}

void makeFifo(const Child& c)
{
    renameAway(c);
    ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0) << std::strerror(errno);
}

// No event tells of a mount: only the look-up at least once a second
// finds it.
void mountOverLogDirectory(const Child& /*c*/)
{
    ASSERT_EQ(mount(NEW_LOGS.c_str(), LOG_DIR.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

void nothing() {}

void linkAtThePath()
{
    ASSERT_EQ(symlink(REAL.c_str(), ACKLOG.c_str()), 0);
    writeFile(OTHER, "");
}

const std::string SIGIO_BLOCKED = "block=" + std::to_string(SIGIO);
const std::string SIGIO_IGNORED = "ignore=" + std::to_string(SIGIO);

// label, set-up, change, file, kept, rotated from, to, signal state,
// unconfined, FIFO reader, mounts
const std::vector<ChangeCase> CHANGE_CASES = {
    {"RenamedAway", nothing, renameAway, ACKLOG, ROTATED, "", "", {}, false, false, false},
    {"Removed", nothing, removeLog, ACKLOG, "", "", "", {}, false, false, false},
    {"ReplacedByRename", nothing, replaceByRename, ACKLOG, "", "", "", {}, false, false, false},
    {"FileMovedInFromOffTheWay",
     [] { writeFile(MOVED_IN, ""); },
     moveIn,
     ACKLOG,
     "",
     "",
     "",
     {},
     false,
     false,
     false},
    // The way itself changes: the new directory is not watched, and a
    // rotation in it is followed by the look-up before every write-out.
    {"DirectoryOnTheWayReplacedThenRotatedInTheNewOne",
     nothing,
     replaceLogDirectory,
     ACKLOG,
     ROOT + "/logs.old/vesk_ack.log",
     ACKLOG,
     ROTATED,
     {},
     true,
     false,
     false},
    {"LinkTargetRotatedWhereItLies",
     linkAtThePath,
     renameLinkTarget,
     REAL,
     REAL + ".0",
     "",
     "",
     {},
     true,
     false,
     false},
    // Only the link's directory sees this change.
    {"LinkOnTheWayRePointedThenRotatedWhereItLeadsNow",
     linkAtThePath,
     repointLink,
     OTHER,
     REAL,
     OTHER,
     OTHER + ".1",
     {},
     true,
     false,
     false},
    // Its open anew fails (no reader) and is tried again at the next
    // write-out, when the FIFO has one.
    {"MadeAFifoThenGivenAReader",
     nothing,
     makeFifo,
     ACKLOG,
     ROTATED,
     "",
     "",
     {},
     false,
     true,
     false},
    {"LogDirectoryMountedOverThenRotated",
     [] {
         ASSERT_EQ(mkdir(NEW_LOGS.c_str(), 0755), 0);
         writeFile(NEW_LOGS + "/vesk_ack.log", "");
     },
     mountOverLogDirectory,
     ACKLOG,
     "",
     ACKLOG,
     ROTATED,
     {},
     true,
     false,
     true},
    // SIGIO is no part of the run: blocked or ignored at start, and sent.
    {"RenamedAwayWithSigioBlockedAndSent",
     nothing,
     sendSigio,
     ACKLOG,
     ROTATED,
     "",
     "",
     {SIGIO_BLOCKED},
     false,
     false,
     false},
    {"RenamedAwayWithSigioIgnoredAndSent",
     nothing,
     sendSigio,
     ACKLOG,
     ROTATED,
     "",
     "",
     {SIGIO_IGNORED},
     false,
     false,
     false},
};

class Change : public LogLife, public testing::WithParamInterface<ChangeCase> {
protected:
    void TearDown() override
    {
        if (GetParam().mounts)
            umount2(LOG_DIR.c_str(), MNT_DETACH);
        LogLife::TearDown();
    }
};

TEST_P(Change, IsFollowedByTheNextWriteOut)
{
    const ChangeCase& k = GetParam();
    if (k.mounts && !asRoot())
        GTEST_SKIP() << "needs root to mount over the log's directory";
    ASSERT_NO_FATAL_FAILURE(k.setUp());
    Options o;
    if (k.unconfined)
        o.bin = UNCONFINED_BUILD;
    if (!k.signalState.empty()) {
        o.via = {SIGNALSTATE_BIN};
        o.via.insert(o.via.end(), k.signalState.begin(), k.signalState.end());
        o.via.emplace_back("--");
    }
    Child c = start(o);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "one\n", ACKLOG, "one\n"));
    ASSERT_NO_FATAL_FAILURE(k.change(c));
    if (k.fifoReader) {
        ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "two\n", k.kept, "two\n"));
        const int reader = open(ACKLOG.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0) << std::strerror(errno);
        send(c, "three\n");
        EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
        close(c.out);
        EXPECT_EQ(readRest(reader), "three\n");
        close(reader);
        EXPECT_EQ(readFile(k.kept), "one\ntwo\n");
        return;
    }
    if (k.rotatedFrom.empty()) {
        send(c, "two\n");
    } else {
        ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "two\n", k.file, "two\n"));
        ASSERT_EQ(rename(k.rotatedFrom.c_str(), k.rotatedTo.c_str()), 0);
        send(c, "three\n");
    }
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    if (k.rotatedFrom.empty()) {
        EXPECT_EQ(readFile(k.file), "two\n");
    } else {
        EXPECT_EQ(readFile(k.rotatedTo), "two\n");
        EXPECT_EQ(readFile(k.file), "three\n");
    }
    if (!k.kept.empty()) {
        EXPECT_EQ(readFile(k.kept), "one\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Log, Change, testing::ValuesIn(CHANGE_CASES), label);

// A UNIX socket bound at path; -1 on failure.
int boundSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What takes the log's path mid-run, after the log was renamed away or
// removed: a FIFO that nobody reads, or a UNIX socket.  Neither can be
// opened without a reader (ENXIO), and the open does not wait: the run
// goes on reading, tells the failed open once, and the write-outs go as
// for any failed open, into the renamed file, or lost with a removed one.
struct TakerCase {
    const char* label;
    bool fifo;  // a FIFO, else a socket
    bool renamed;
};

const std::vector<TakerCase> TAKER_CASES = {
    {"FifoAfterRename", true, true},
    {"FifoAfterRemoval", true, false},
    {"SocketAfterRename", false, true},
    {"SocketAfterRemoval", false, false},
};

class PathTaken : public LogLife, public testing::WithParamInterface<TakerCase> {};

TEST_P(PathTaken, ByWhatCannotBeOpenedWithoutWaitingTheRunGoesOn)
{
    const TakerCase& k = GetParam();
    touch(pend("A"));
    const int err = errorFile();
    Options o;
    o.err = err;
    Child c = start(o);
    ASSERT_NO_FATAL_FAILURE(sendAndAwait(c, "one\n", ACKLOG, "one\n"));
    if (k.renamed) {
        ASSERT_EQ(rename(ACKLOG.c_str(), ROTATED.c_str()), 0);
    } else {
        ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    }
    int sock = -1;
    if (k.fifo) {
        ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0) << std::strerror(errno);
    } else {
        sock = boundSocket(ACKLOG);
        ASSERT_GE(sock, 0) << std::strerror(errno);
    }
    send(c, "two\n\027A\n");
    std::string out;
    EXPECT_TRUE(readUntil(c, out, trace(pend("A"))));
    send(c, "three\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), k.renamed ? 0 : 255);
    close(c.out);
    if (sock >= 0)
        close(sock);
    if (k.renamed) {
        EXPECT_EQ(fileOf(c, ROTATED), "one\ntwo\n\027A\n" + located(pend("A")) + "three\n");
    }
    EXPECT_EQ(exists(pend("A")), !k.renamed);
    const std::string said = errorsIn(err);
    close(err);
    const std::string told = "ackSweep: " + ACKLOG + ": No such device or address\n";
    EXPECT_EQ(said.substr(0, told.size()), told);
    EXPECT_EQ(said.find(told, 1), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Log, PathTaken, testing::ValuesIn(TAKER_CASES), label);

// A socket at the log's path at start cannot be opened: the run stops
// before reading anything, as with any log that cannot be opened.
TEST_F(LogLife, SocketAtThePathAtStartStopsTheRun)
{
    touch(pend("A"));
    const int sock = boundSocket(ACKLOG);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    const Result r = runSweep("\027A\n");
    close(sock);
    EXPECT_EQ(exitCode(r.status), 255);
    EXPECT_EQ(r.out, "Unable to open " + ACKLOG + " for writing \n");
    EXPECT_EQ(r.err, "ackSweep: " + ACKLOG + ": No such device or address\n");
    EXPECT_TRUE(exists(pend("A")));
}

// The sanitizers' runtime reserves more address space at start than any
// limit these tests walk.
constexpr const char* LIMITS_UNDER_SANITIZERS =
    "the sanitizers' runtime reserves more address space than the limits walked";

// Under an address-space limit that lets the program start but not take
// its buffers: told, exit 255, nothing read and nothing removed.  The
// limit is found by raising it until the program starts at all.
TEST_F(LogLife, BuffersThatCannotBeAllocatedAreToldBeforeAnythingIsRead)
{
    if (SANITIZED)
        GTEST_SKIP() << LIMITS_UNDER_SANITIZERS;
    touch(pend("ABC"));
    bool told = false;
    for (std::size_t limit = KIB * 1024; limit <= 64 * KIB * 1024 && !told; limit += 64 * KIB) {
        const int in = inputFile("\027ABC\n");
        const int err = errorFile();
        Options o;
        o.in = in;
        o.err = err;
        o.via = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), "--"};
        Child c = start(o);
        const int status = exitCode(finish(c));
        const std::string out = readRest(c.out);
        const std::string said = errorsIn(err);
        const off_t read = lseek(in, 0, SEEK_CUR);
        close(in);
        close(err);
        close(c.out);
        if (status == 127)
            continue;  // the program could not even be loaded
        ASSERT_EQ(status, 255) << "started under " << limit << " bytes without being told";
        // The confinement's filter may not be built under that limit either.
        const std::string seccomp = "ackSweep: seccomp: Cannot allocate memory\n";
        EXPECT_EQ(said.starts_with(seccomp) ? said.substr(seccomp.size()) : said,
                  "ackSweep: buffers: Cannot allocate memory\n");
        EXPECT_EQ(out, "");
        EXPECT_EQ(read, 0) << "standard input was read";
        told = true;
    }
    EXPECT_TRUE(told) << "the program never started";
    EXPECT_TRUE(exists(pend("ABC")));
}

// Under every address-space limit from the first that lets the program
// start to the first that leaves it room for its work, the run ends by
// its own exit: 255 with its files pending when its buffers cannot be
// had, else 0 with its files removed, whatever part of the confinement
// could not be set up for want of memory (told).  The markers' names are
// short, hundreds of bytes long, and the longest a chunk holds: no
// marker takes memory of its own.
TEST_F(LogLife, EveryAddressSpaceLimitEndsTheRunByItsOwnExit)
{
    if (SANITIZED)
        GTEST_SKIP() << LIMITS_UNDER_SANITIZERS;
    const std::string dirs = std::string(250, 'd') + "/" + std::string(250, 'k');
    ASSERT_EQ(mkdir(pend(dirs.substr(0, 250)).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(pend(dirs).c_str(), 0755), 0);
    const std::string longName = dirs + "/" + std::string(250, 'f');
    // The longest name a chunk of 2047 bytes holds after its ETB.
    const std::string input = "\027ABC\n\027" + longName + "\n\027" + std::string(2046, 'n') + "\n";
    bool started = false;
    bool removed = false;
    for (std::size_t limit = KIB * 1024; limit <= 64 * KIB * 1024 && !removed;
         limit += started ? 8 * KIB : 64 * KIB) {
        touch(pend("ABC"));
        touch(pend(longName));
        Options o;
        o.via = {"/usr/bin/prlimit", "--as=" + std::to_string(limit), "--"};
        const Result r = runSweep(input, o);
        const int status = exitCode(r.status);
        if (status == 127 && !started)
            continue;  // the program could not even be loaded
        started = true;
        ASSERT_TRUE(status == 0 || status == 255) << "under " << limit << " bytes: " << status;
        ASSERT_EQ(exists(pend("ABC")), status == 255) << "under " << limit << " bytes";
        ASSERT_EQ(exists(pend(longName)), status == 255) << "under " << limit << " bytes";
        removed = status == 0;
    }
    EXPECT_TRUE(removed) << "no limit let the run remove its file";
}

}  // namespace
