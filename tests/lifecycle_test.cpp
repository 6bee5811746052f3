// ackSweep's life as a process: the descriptors it starts with, kills
// at any moment, and the limits the system sets.  Nothing may hang, and no
// file may go without its record (stops live in signals_test).

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <set>

using namespace sandbox;

namespace {

using cases::PrintTo;

class Life : public TreeTest {};

// Input that cannot be read: the run ends at once, as at the end of input.
struct UnreadableCase {
    const char* label;
    std::vector<int> closed;
    bool pipeWriteEnd;
};

const UnreadableCase UNREADABLE_CASES[] = {
    {"ClosedInput", {0}, false},
    {"AllThreeStandardDescriptorsClosed", {0, 1, 2}, false},
    {"WriteEndOfAPipe", {}, true},
};

class Unreadable : public Life, public testing::WithParamInterface<UnreadableCase> {};

TEST_P(Unreadable, InputEndsAtOnceWithAnEmptyLog)
{
    const UnreadableCase& c = GetParam();
    int p[2] = {-1, -1};
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    Options o;
    o.closed = c.closed;
    o.in = c.pipeWriteEnd ? p[1] : p[0];
    Child child = start(o);
    EXPECT_EQ(exitCode(finishWithin(child, HARNESS_SECONDS)), 0);
    EXPECT_EQ(readFile(ACKLOG), "");
    close(p[0]);
    close(p[1]);
    close(child.out);
}

INSTANTIATE_TEST_SUITE_P(Input, Unreadable, testing::ValuesIn(UNREADABLE_CASES), label);

// With standard output and error closed, the log and the directories that
// ackSweep holds between markers must not take descriptor 1 or 2.
TEST_F(Life, NothingItOpensTakesAStandardDescriptor)
{
    ASSERT_EQ(mkdir(pend("SUB").c_str(), 0755), 0);
    touchAll({"A", "SUB/B"});
    Options o;
    o.closed = {1, 2};
    Child c = start(o);
    send(c, "\027A\n\027SUB/B\n");
    EXPECT_TRUE(eventually([&] {
        return logOf(c) == "\027A\n" + located(pend("A")) + "\027SUB/B\n" + located(pend("SUB/B"));
    }));
    for (const int fd : {1, 2}) {
        const std::string link = "/proc/" + std::to_string(c.pid) + "/fd/" + std::to_string(fd);
        EXPECT_FALSE(exists(link)) << "descriptor " << fd << " is open while running";
    }
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
}

// Standard error alone closed (2>&-): the log does not take descriptor 2,
// or diagnostics would go into it.  One told then (the log's directory
// removed: the path cannot be opened anew, and the write-outs go on into
// the file, which a second name keeps) goes nowhere: the file holds no
// line of it.
TEST_F(Life, StandardErrorAloneClosedTakesNoDiagnosticIntoTheLog)
{
    Options o;
    o.closed = {2};
    o.env = {LEAK_CHECK_OFF};
    Child c = start(o);
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "one\n" && sleeping(c.pid); }));
    EXPECT_FALSE(exists("/proc/" + std::to_string(c.pid) + "/fd/2"))
        << "descriptor 2 is open while running";
    const std::string kept = OUTSIDE + "/kept.log";
    ASSERT_EQ(link(ACKLOG.c_str(), kept.c_str()), 0) << std::strerror(errno);
    std::filesystem::remove_all(LOG_DIR);
    send(c, "two\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    EXPECT_EQ(readFile(kept), "one\ntwo\n");
}

// Killed at random moments of a backlog, the run may leave files pending,
// but never a removed file whose located record is not in the log.
TEST_F(Life, KillAtAnyMomentLeavesNoRemovedFileWithoutItsRecord)
{
    const auto names = numbered("K", 1500);
    const std::string input = markersFor(names);
    touchAll(names);
    Options o;
    o.in = inputFile(input);
    o.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto begun = std::chrono::steady_clock::now();
    Child whole = start(o);
    ASSERT_EQ(exitCode(finishWithin(whole, HARNESS_SECONDS)), 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begun);
    std::mt19937 rng(8);
    std::uniform_int_distribution<long> moment(0, span.count());
    std::string removedPerKill;
    for (int round = 0; round < 15; ++round) {
        unlink(ACKLOG.c_str());  // a kill before the open leaves none
        touchAll(names);
        lseek(o.in, 0, SEEK_SET);
        Child c = start(o);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
        kill(c.pid, SIGKILL);
        finishWithin(c, HARNESS_SECONDS);
        const std::string log = logOf(c);
        EXPECT_EQ(goneWithoutRecord(names, log), std::vector<std::string>{}) << "round " << round;
        std::size_t removed = 0;
        for (const auto& name : names)
            removed += exists(pend(name)) ? 0 : 1;
        removedPerKill += std::to_string(removed) + " ";
    }
    RecordProperty("removed per kill", removedPerKill);
    close(o.in);
    close(o.out);
}

// The file-size limit cuts the log in the middle of the input: the run
// goes on to the end, the files after the cut stay, and the status is 255.
TEST_F(Life, FileSizeLimitReachedMidRun)
{
    const auto names = numbered("L", 200);
    touchAll(names);
    std::string input;
    std::string fullTrace;
    std::size_t fullLog = 0;
    for (const auto& name : names) {
        const std::string chunks = "\x17" + name + "\n" + std::string(400, '-') + "\n";
        input += chunks;
        fullLog += chunks.size() + located(pend(name)).size();
        fullTrace += trace(pend(name));
    }
    // The limit binds the trace file too, which stays below it.
    const std::size_t limit = fullLog / 2;
    ASSERT_LT(fullTrace.size(), limit);
    Options o;
    o.via = {"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--"};
    const Result r = runSweep(input, o);
    EXPECT_EQ(exitCode(r.status), 255);
    EXPECT_EQ(r.out, fullTrace) << "the run did not go on to the end of its input";
    EXPECT_EQ(readFile(ACKLOG).size(), limit);
    EXPECT_EQ(goneWithoutRecord(names, r.log), std::vector<std::string>{});
    EXPECT_FALSE(exists(pend(names.front())));
    EXPECT_TRUE(exists(pend(names.back())));
}

// The buffers live on the heap: a small stack is enough.
TEST_F(Life, RunsWithASmallStack)
{
    ASSERT_EQ(mkdir(pend("SUB").c_str(), 0755), 0);
    touchAll({"A", "SUB/B"});
    const std::string longLine(5000, 'x');
    Options o;
    o.via = {"/usr/bin/prlimit", "--stack=" + std::to_string(256 * KIB), "--"};
    const Result r = runSweep(longLine + "\n\027A\n\027SUB/B\n\027C\n", o);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.log, longLine + "\n\027A\n" + located(pend("A")) + "\027SUB/B\n" +
                         located(pend("SUB/B")) + "\027C\n" + notFound(pend("C")));
}

// A build whose pending directory is deep enough that a marker's path
// reaches PATH_MAX: the path gets the answer a look-up of the whole path
// would give.
const std::string LONG_PEND = LONGPEND_DIR;

// A name of exactly size bytes, in parts short enough for any file system.
std::string deepName(std::size_t size)
{
    std::string name;
    while (size > 200) {
        const std::size_t part = size == 201 ? 199 : 200;
        name += std::string(part, 'N') + "/";
        size -= part + 1;
    }
    return name + std::string(size, 'N');
}

struct LongPathCase {
    const char* label;
    std::size_t pathSize;
    bool removed;
};

const LongPathCase LONG_PATH_CASES[] = {
    {"JustBelowPathMax", PATH_MAX - 1, true},
    {"AtPathMax", PATH_MAX, false},
};

class LongPath : public Life, public testing::WithParamInterface<LongPathCase> {};

// A file at a path too long for the tree's own calls, reached and
// removed through its directory's descriptor.
struct DeepFile {
    int dirfd = -1;
    std::string last;
    DeepFile(const DeepFile&) = delete;
    DeepFile& operator=(const DeepFile&) = delete;
    explicit DeepFile(const std::string& path) : last(path.substr(path.rfind('/') + 1))
    {
        const std::string dir = path.substr(0, path.rfind('/'));
        std::filesystem::create_directories(dir);
        dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd >= 0)
            close(openat(dirfd, last.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    ~DeepFile() { close(dirfd); }
    // Whether the file was still there (it is not afterwards).
    bool removeIfLeft() const { return unlinkat(dirfd, last.c_str(), 0) == 0; }
};

TEST_P(LongPath, GetsTheAnswerOfALookUpOfTheWholePath)
{
    const LongPathCase& c = GetParam();
    const std::string name = deepName(c.pathSize - LONG_PEND.size() - 1);
    const std::string path = LONG_PEND + "/" + name;
    ASSERT_EQ(path.size(), c.pathSize);
    const DeepFile file(path);
    ASSERT_GE(file.dirfd, 0) << std::strerror(errno);

    Options o;
    o.bin = LONGPEND_BIN;
    const Result r = runSweep("\x17" + name + "\n", o);
    const bool left = file.removeIfLeft();
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.out, trace(path));
    EXPECT_EQ(r.log, "\x17" + name + "\n" +
                         (c.removed ? located(path) : notFound(path, "File name too long")));
    EXPECT_EQ(left, !c.removed);
}

INSTANTIATE_TEST_SUITE_P(Paths, LongPath, testing::ValuesIn(LONG_PATH_CASES), label);

// A located record longer than PIPE_BUF goes into a FIFO log in parts:
// its file goes only when every part went out.  The reader of the
// second case is gone before the marker comes, so every write fails.
struct LongRecordCase {
    const char* label;
    bool readerStays;
};

const LongRecordCase LONG_RECORD_CASES[] = {
    {"ReaderStays", true},
    {"ReaderGone", false},
};

class LongRecord : public Life, public testing::WithParamInterface<LongRecordCase> {};

TEST_P(LongRecord, FileGoesOnlyWhenTheWholeRecordWentIntoTheFifo)
{
    const LongRecordCase& c = GetParam();
    const std::string name = deepName(PATH_MAX - 1 - LONG_PEND.size() - 1);
    const std::string path = LONG_PEND + "/" + name;
    ASSERT_GT(located(path).size(), std::size_t{PIPE_BUF});
    const DeepFile file(path);
    ASSERT_GE(file.dirfd, 0) << std::strerror(errno);
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    Options o;
    o.bin = LONGPEND_BIN;
    Child child = start(o);
    ASSERT_TRUE(eventually([&] { return holdsOpen(child.pid, ACKLOG); }));
    if (!c.readerStays)
        close(reader);
    send(child, "\x17" + name + "\n");
    std::string out;
    EXPECT_TRUE(readUntil(child, out, trace(path)));
    const int status = finishWithin(child, HARNESS_SECONDS);
    close(child.out);
    const bool left = file.removeIfLeft();
    if (c.readerStays) {
        EXPECT_EQ(exitCode(status), 0);
        EXPECT_EQ(withStampsNamed(takeAll(reader), child.started, std::time(nullptr)),
                  "\x17" + name + "\n" + located(path));
        EXPECT_FALSE(left);
        // cppcheck-suppress doubleFree ; closed above only when the reader goes
        close(reader);
    } else {
        EXPECT_EQ(exitCode(status), 255);
        EXPECT_TRUE(left) << "removed without its record";
    }
}

INSTANTIATE_TEST_SUITE_P(Fifo, LongRecord, testing::ValuesIn(LONG_RECORD_CASES), label);

// A FIFO log whose reader goes and comes back: the write in between is
// lost (exit 255), but a located record written after it went out whole,
// so its file goes.
TEST_F(Life, LogThatFailsAndRecoversStillRemovesAfterwards)
{
    int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    touchAll({"ABC"});
    Child c = start({});
    ASSERT_TRUE(eventually([&] { return holdsOpen(c.pid, ACKLOG); }));
    close(reader);
    send(c, "lost\n");
    // Read, and written into no reader, before the run waits again.
    ASSERT_TRUE(eventually([&] { return bytesIn(c.in) == 0 && sleeping(c.pid); }));
    reader = open(ACKLOG.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // cppcheck-suppress resourceLeak ; nothing is open when the assertion fails
    ASSERT_GE(reader, 0) << std::strerror(errno);
    send(c, "kept\n\027ABC\n");
    std::string out;
    EXPECT_TRUE(readUntil(c, out, trace(pend("ABC"))));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 255);
    close(c.out);
    EXPECT_EQ(withStampsNamed(takeAll(reader), c.started, std::time(nullptr)),
              "kept\n\027ABC\n" + located(pend("ABC")));
    EXPECT_FALSE(exists(pend("ABC")));
    close(reader);
}

// Long stretches without markers go out straight from the read buffer
// into a regular file; into a FIFO every write must still hold at most
// PIPE_BUF bytes and end at a chunk's end.  strace shows the writes.
TEST_F(Life, FifoLogTakesOnlySmallWritesOfWholeChunksOverLongStretches)
{
    if (!installed(STRACE))
        GTEST_SKIP() << "needs strace to see the writes";
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::string input;
    std::set<std::size_t> chunkEnds;
    for (int i = 0; input.size() < 600 * KIB; ++i) {
        const std::string line =
            std::string(i % 7 == 0 ? 5000 + i : 30 + i % 200, static_cast<char>('a' + i % 26));
        for (std::size_t at = 2047; at < line.size(); at += 2047)
            chunkEnds.insert(input.size() + at);
        input += line + "\n";
        chunkEnds.insert(input.size());
    }
    const std::string traced = IO_DIR + "/strace";
    Options o;
    o.in = inputFile(input);
    o.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    underStrace(o, {"-y", "-s", "0", "-e", "trace=write,writev,pwrite64,pwritev", "-e",
                    "signal=none", "-o", traced});
    Child c = start(o);
    // Read once the run holds the FIFO open: without a writer, a read ends.
    ASSERT_TRUE(eventually([&] { return bytesIn(reader) > 0; }));
    std::string drained;
    std::thread drain([&] { drained = readRest(reader); });
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    drain.join();
    EXPECT_TRUE(drained == input);
    // Each write of the log: its size, from "= N" at the end of its line.
    const std::string trace = readFile(traced);
    const std::string mark = "<" + ACKLOG + ">";
    std::size_t written = 0;
    int writes = 0;
    std::string tooLarge;
    std::string insideAChunk;
    for (std::size_t pos = 0, end = 0; (end = trace.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
        const std::string_view line = std::string_view(trace).substr(pos, end - pos);
        if (line.find(mark) == std::string_view::npos)
            continue;
        const std::size_t n = std::stoul(std::string(line.substr(line.rfind("= ") + 2)));
        written += n;
        ++writes;
        if (n > PIPE_BUF && tooLarge.empty())
            tooLarge = line;
        if (chunkEnds.count(written) == 0 && insideAChunk.empty())
            insideAChunk = line;
    }
    EXPECT_EQ(tooLarge, "") << "a write above PIPE_BUF";
    EXPECT_EQ(insideAChunk, "") << "a write that ends inside a chunk";
    EXPECT_EQ(written, input.size());
    EXPECT_GT(writes, 0);
    close(reader);
    close(o.in);
    close(o.out);
}

}  // namespace
