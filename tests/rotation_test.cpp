// The log rotated by logrotate with the package's snippet while ackSweep
// writes it: every run follows the log's path, so the rotated files and
// the current log together hold exactly what one log without rotation
// would, each file ending at a line's end.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>

using namespace sandbox;

namespace {

using cases::PrintTo;

const char* const LOGROTATE = "/usr/sbin/logrotate";
const char* const GZIP = "/bin/gzip";
const std::string CONFIG = IO_DIR + "/logrotate.conf";
const std::string STATE = IO_DIR + "/logrotate.state";

constexpr int ROTATIONS = 20;

// A command's standard output and exit code (see exitCode).
struct Ran {
    int code = -1;
    std::string out;
};

Ran runTool(const char* bin, const std::vector<std::string>& args)
{
    Options o;
    o.bin = bin;
    o.args = args;
    Child c = start(o);
    Ran r;
    r.out = readRest(c.out);
    r.code = exitCode(finishWithin(c, HARNESS_SECONDS));
    close(c.out);
    return r;
}

// The shipped snippet for the sandbox's log.  It keeps as many rotated
// files as this test makes, where the shipped one would drop the oldest.
std::string snippetForSandbox()
{
    std::string conf = readFile(LOGROTATE_SNIPPET);
    const std::string path = "@ACKSWEEP_ACKLOG@";
    const auto count = conf.find("\trotate ");
    if (count == std::string::npos || conf.find(path) == std::string::npos)
        return "";
    conf.replace(count, conf.find('\n', count) - count, "\trotate " + std::to_string(ROTATIONS));
    conf.replace(conf.find(path), path.size(), ACKLOG);
    return conf;
}

// The name of the file that logrotate rotated age rotations ago (1: the
// last one), which alone stays uncompressed (delaycompress).
std::string rotatedName(int age)
{
    return "vesk_ack.log." + std::to_string(age) + (age == 1 ? "" : ".gz");
}

std::set<std::string> logDirEntries()
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(LOG_DIR))
        names.insert(entry.path().filename().string());
    return names;
}

// Whether the process has the file now at the log's path open.
bool writesCurrentLog(pid_t pid)
{
    struct stat log {};
    if (stat(ACKLOG.c_str(), &log) != 0)
        return false;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat st {};
        if (stat(fd.path().c_str(), &st) == 0 && st.st_dev == log.st_dev && st.st_ino == log.st_ino)
            return true;
    }
    return false;
}

// One instance of ackSweep in a pipeline fed a steady stream: lines of
// its own letter, and every tenth a marker for a file made just before.
struct Writer {
    char who = 0;
    Child child;
    pid_t sweep = -1;  // ackSweep itself, when the child is strace
    std::string want;  // its own log, stamps named
    int markers = 0;
};

void feed(Writer& w, const std::atomic<bool>& done)
{
    for (int i = 0; !done; ++i) {
        const std::string name = std::string(1, w.who) + std::to_string(i);
        std::string batch;
        for (int j = 0; j < 9; ++j)
            batch += name + "-" + std::to_string(j) + " " +
                     std::string(20 + (i + j * 7) % 60, '.') + "\n";
        batch += "\x17" + name + "\n";
        writeFile(pend(name), "pending\n");
        send(w.child, batch);
        w.want += batch + located(pend(name));
        ++w.markers;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// Runs logrotate once.  With delayed, the rename of the log returns only
// a second later, so that a run reads meanwhile, finds no log and makes
// one itself, before logrotate goes on.  A create in the snippet would
// then find the run's file and move it aside as a .backup.
Ran rotate(bool delayed)
{
    const std::vector<std::string> args = {"-f", "-s", STATE, CONFIG};
    if (!delayed)
        return runTool(LOGROTATE, args);
    // strace holds back the return of the first call that names the log,
    // the rename.
    std::vector<std::string> traced =
        straceWith({"-o", "/dev/null", "-P", ACKLOG, "-e", "trace=rename", "-e",
                    "inject=rename:delay_exit=1000000:when=1"});
    traced.emplace_back(LOGROTATE);
    traced.insert(traced.end(), args.begin(), args.end());
    return runTool(STRACE, {traced.begin() + 1, traced.end()});
}

// The rotations, each once every instance has followed the log to the
// file now at its path and that file holds something (logrotate leaves an
// empty log alone: notifempty); and that wait once more after the last.
// The pause only spreads the rotations over the stream.  Gives back what
// went wrong, and any .backup file by the rotation that made it (see
// rotate).
std::string rotateWhileWriting(const std::vector<Writer>& writers, int delayed,
                               std::map<int, std::string>& backups)
{
    auto followed = [&] {
        struct stat st {};
        return stat(ACKLOG.c_str(), &st) == 0 && st.st_size > 0 &&
               std::all_of(writers.begin(), writers.end(),
                           [](const Writer& w) { return writesCurrentLog(w.sweep); });
    };
    std::set<std::string> seen;
    for (int k = 1;; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (!eventually(followed))
            return "after rotation " + std::to_string(k - 1) +
                   ", not every instance writes the new log";
        if (k > ROTATIONS)
            return "";
        const Ran r = rotate(k == delayed);
        if (r.code != 0)
            return "logrotate exited " + std::to_string(r.code) + ": " + r.out;
        for (const auto& name : logDirEntries()) {
            if (name.ends_with(".backup") && seen.insert(name).second)
                backups[k] = name;
        }
    }
}

// The rotated files and the log, oldest first, decompressed: the file of
// the first rotation is the oldest; a .backup holds what its run wrote
// after that rotation's file and before the next.  Checks that the log's
// directory holds these and nothing else.
std::vector<std::string> filesOfTheLog(const std::map<int, std::string>& backups)
{
    std::set<std::string> names = {"vesk_ack.log"};
    std::vector<std::string> pieces;
    for (int k = 1; k <= ROTATIONS; ++k) {
        const std::string name = rotatedName(ROTATIONS + 1 - k);
        const std::string path = (std::filesystem::path(LOG_DIR) / name).string();
        names.insert(name);
        if (name.ends_with(".gz")) {
            const Ran gz = runTool(GZIP, {"-dc", path});
            EXPECT_EQ(gz.code, 0) << name;
            pieces.push_back(gz.out);
        } else {
            pieces.push_back(readFile(path));
        }
        if (backups.count(k) != 0) {
            names.insert(backups.at(k));
            pieces.push_back(readFile((std::filesystem::path(LOG_DIR) / backups.at(k)).string()));
        }
    }
    pieces.push_back(readFile(ACKLOG));
    EXPECT_EQ(logDirEntries(), names);
    return pieces;
}

// strace's options for ackSweep under strace, which holds back the answer to each look-up of
// the log's path: what a run writes after a read may reach the old file
// well after the rotation that renamed it, as in a pipeline that is slow
// to write.  Only delaycompress keeps such bytes: without it logrotate
// compresses and removes the renamed file at once.
std::vector<std::string> lagging()
{
    return {"-o", "/dev/null",
            "-P", ACKLOG,
            "-e", "trace=newfstatat,stat",
            "-e", "inject=newfstatat,stat:delay_exit=10000"};
}

// The ackSweep that strace runs: one of its children (strace may make
// others to probe the system first) whose program is the sandbox build.
pid_t tracee(pid_t strace)
{
    const std::string proc = "/proc/" + std::to_string(strace);
    pid_t found = -1;
    eventually([&] {
        std::istringstream children(
            readFile(proc + "/task/" + std::to_string(strace) + "/children"));
        for (pid_t pid = 0; children >> pid;) {
            std::error_code ec;
            if (std::filesystem::equivalent("/proc/" + std::to_string(pid) + "/exe", SANDBOX_BIN,
                                            ec))
                found = pid;
        }
        return found > 0;
    });
    return found;
}

struct RotationCase {
    const char* label;
    std::string writers;
    int delayed;   // the rotation whose rename is delayed, or 0
    bool lagging;  // each run under strace, as lagging() has it
};

const RotationCase ROTATION_CASES[] = {
    {"OneInstance", "A", 0, false},
    {"ThreeInstancesSharingTheLog", "ABC", 0, false},
    {"OneInstanceThatMakesTheNewLogItself", "A", ROTATIONS / 2, false},
    {"OneInstanceThatWritesLongAfterItsRead", "A", 0, true},
};

class Rotation : public TreeTest, public testing::WithParamInterface<RotationCase> {
protected:
    void SetUp() override
    {
        for (const char* tool : {LOGROTATE, STRACE}) {
            if (!installed(tool))
                GTEST_SKIP() << tool << " is not installed (bash .ci/deps installs it)";
        }
        if (!asRoot())
            GTEST_SKIP() << "needs root: logrotate runs as root's, on a log of root's";
        TreeTest::SetUp();
    }
};

TEST_P(Rotation, RotatedFilesAndTheLogHoldWhatOneLogWould)
{
    const RotationCase& c = GetParam();
    const std::string conf = snippetForSandbox();
    ASSERT_NE(conf, "") << LOGROTATE_SNIPPET << " has no @ACKSWEEP_ACKLOG@ or rotate line";
    writeFile(CONFIG, conf);

    std::vector<Writer> writers(c.writers.size());
    for (std::size_t n = 0; n < writers.size(); ++n) {
        writers[n].who = c.writers[n];
        Options o;
        o.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (c.lagging)
            underStrace(o, lagging());
        writers[n].child = start(o);
        writers[n].sweep = c.lagging ? tracee(writers[n].child.pid) : writers[n].child.pid;
        close(o.out);
    }
    const std::time_t started = writers.front().child.started;
    std::atomic<bool> done{false};
    std::vector<std::thread> feeders;
    feeders.reserve(writers.size());
    for (auto& w : writers)
        feeders.emplace_back(feed, std::ref(w), std::cref(done));
    std::map<int, std::string> backups;
    const std::string failed = rotateWhileWriting(writers, c.delayed, backups);
    done = true;
    for (auto& t : feeders)
        t.join();
    for (auto& w : writers)
        EXPECT_EQ(exitCode(finishWithin(w.child, HARNESS_SECONDS)), 0) << w.who;
    ASSERT_EQ(failed, "");
    EXPECT_EQ(backups, (std::map<int, std::string>{}))
        << "logrotate moved a log that a run had made aside";

    const std::vector<std::string> pieces = filesOfTheLog(backups);
    std::string whole;
    for (std::size_t n = 0; n < pieces.size(); ++n) {
        EXPECT_TRUE(pieces[n].empty() || pieces[n].back() == '\n')
            << "file " << n << " of " << pieces.size() << ", oldest first, ends inside a line";
        whole += pieces[n];
    }
    const Split split =
        splitByWriter(withStampsNamed(whole, started, std::time(nullptr)), c.writers);
    ASSERT_EQ(split.torn, std::string::npos) << "torn line at " << split.torn;
    std::size_t bytes = 0;
    int markers = 0;
    for (const auto& w : writers) {
        const auto own = split.logs.find(w.who);
        const std::string got = own != split.logs.end() ? own->second : "";
        EXPECT_TRUE(got == w.want)
            << "instance " << w.who << ": its log lost, gained or "
            << "reordered bytes (" << got.size() << " bytes of " << w.want.size() << ")";
        bytes += w.want.size();
        markers += w.markers;
    }
    // Every marker's file had its located record, so every one is gone.
    EXPECT_TRUE(std::filesystem::is_empty(PENDDIR));
    RecordProperty("bytes", std::to_string(bytes));
    RecordProperty("markers", markers);
    RecordProperty("backups", static_cast<int>(backups.size()));
}

INSTANTIATE_TEST_SUITE_P(Logrotate, Rotation, testing::ValuesIn(ROTATION_CASES), label);

}  // namespace
