// The read loop against a plain statement of the chunk rule: whatever the
// stream and however it arrives, the log is every chunk (cut at its first
// NUL) followed by that chunk's record, and the trace is one line per marker.
// What is a marker is told by the rule as the fuzz targets state it
// (marker_rule.hpp), not by the scan the loop itself uses.

#include "marker_rule.hpp"
#include "readall.hpp"
#include "readloop.hpp"
#include "records.hpp"
#include "stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* NO_SUCH_DIR = "/nonexistent/acksweep-pending";
constexpr const char* STAMP = "12/31/2026 23:59:59";

struct Expected {
    std::string log;
    std::string trace;
};

// Markers name entries beneath a directory that does not exist, so each
// one gets the not-found record, or not-valid for a name with a .. part.
Expected expectedFor(std::string_view input)
{
    Expected e;
    std::size_t pos = 0;
    while (pos < input.size()) {
        std::size_t len = std::min<std::size_t>(2047, input.size() - pos);
        const auto lf = input.substr(pos, len).find('\n');
        if (lf != std::string_view::npos)
            len = lf + 1;
        const auto chunk = input.substr(pos, len);
        const auto text = chunk.substr(0, chunk.find('\0'));
        pos += len;
        e.log.append(text);
        std::string name;
        if (!markerByRule(std::string(text), &name))
            continue;
        const std::string path = std::string(NO_SUCH_DIR) + "/" + name;
        e.trace += sandbox::trace(path);
        const std::string parts = "/" + name + "/";
        if (parts.find("/../") != std::string::npos)
            e.log += sandbox::notValid(path, STAMP);
        else
            e.log += sandbox::notFound(path, "No such file or directory", STAMP);
    }
    return e;
}

// A memory file that holds input, read from its start: the input of a
// run in this process.  -1 when it cannot be made.
int inputOf(const std::string& input)
{
    const int fd = memfd_create("input", 0);
    if (fd >= 0 && write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size()) &&
        lseek(fd, 0, SEEK_SET) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// A stream that is mostly short lines, with long lines, markers, NULs,
// delimiters and names with slashes and .. parts mixed in at the given
// density.  A line feed followed by ETB begins a marker whose name then
// gathers letters and path parts (A/../B, ../A, A/.., ..A, A//B).
std::string randomStream(std::mt19937& rng, std::size_t size, unsigned specialPercent)
{
    static const std::string specials[] = {
        "\x17", std::string(1, '\0'), "e", "t", "b", "\n", "\r", "\027ABC\n",
        // A marker at a line start, and path parts for its name.
        "\n\027", "\n\027", "/", "../", "/../", "/..", "..", "."};
    std::uniform_int_distribution<unsigned> pct(0, 99);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(specials) - 1);
    std::uniform_int_distribution<int> letter('A', 'Z');
    std::string s;
    while (s.size() < size) {
        const unsigned roll = pct(rng);
        if (roll < specialPercent)
            s += specials[pick(rng)];
        else if (roll == 99)
            s.append(std::uniform_int_distribution<std::size_t>(2000, 9000)(rng), 'L');
        else if (roll >= 90)
            s += '\n';
        else
            s += static_cast<char>(letter(rng));
    }
    return s;
}

Expected runThroughPipe(const std::string& input, std::mt19937& rng)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    const int log = memfd_create("log", 0);
    const int out = memfd_create("trace", 0);
    const unsigned seed = rng();
    std::thread writer([&input, fd = pipefd[1], seed] {
        std::mt19937 wrng(seed);
        std::uniform_int_distribution<std::size_t> piece(1, 300000);
        for (std::size_t pos = 0; pos < input.size();) {
            const std::size_t len = std::min(piece(wrng), input.size() - pos);
            const ssize_t n = write(fd, input.data() + pos, len);
            if (n <= 0)
                break;
            pos += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    const Buffers buffers = allocateBuffers();
    LogFile logFile;
    takeLog(logFile, log, buffers.log);
    const InputEnd end = readInput(pipefd[0], out, logFile, buffers, NO_SUCH_DIR, STAMP);
    writer.join();
    EXPECT_FALSE(logFailed(logFile));
    EXPECT_EQ(end.signal, 0);
    lseek(log, 0, SEEK_SET);
    lseek(out, 0, SEEK_SET);
    Expected got{readRest(log), readRest(out)};
    close(pipefd[0]);
    close(log);
    close(out);
    return got;
}

TEST(RunCycle, FollowsTheChunkRuleWhateverTheDensityAndReadSizes)
{
    for (const unsigned density : {0U, 1U, 10U, 40U}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            std::mt19937 rng(seed * 100 + density);
            const std::string input = randomStream(rng, seed % 2 == 0 ? 700000 : 20000, density);
            const Expected want = expectedFor(input);
            const Expected got = runThroughPipe(input, rng);
            ASSERT_EQ(got.log, want.log) << "density " << density << " seed " << seed;
            ASSERT_EQ(got.trace, want.trace) << "density " << density << " seed " << seed;
        }
    }
}

TEST(RunCycle, OneLongLineWithoutLineFeedIsCutEvery2047Bytes)
{
    std::mt19937 rng(7);
    constexpr std::size_t CHUNK = 2047;
    std::string input(3 * CHUNK, 'x');
    input.replace(2 * CHUNK, 6, "\x17NAME ");  // begins the third chunk
    input.replace(CHUNK + 5, 6, "\027INNER");  // inside the second: no marker
    const Expected got = runThroughPipe(input, rng);
    EXPECT_EQ(got.trace, sandbox::trace(std::string(NO_SUCH_DIR) + "/NAME"));
    EXPECT_EQ(got.log, expectedFor(input).log);
}

// A log handed over with a non-blocking file description, read slowly:
// the loop waits until it takes bytes, every byte arrives, and the
// description keeps its flags.
TEST(RunCycle, NonBlockingLogReadSlowlyGetsEveryByte)
{
    std::mt19937 rng(11);
    const std::string input = randomStream(rng, 300000, 10);
    const int in = inputOf(input);
    ASSERT_GE(in, 0) << std::strerror(errno);
    const int out = memfd_create("trace", 0);
    int logPipe[2];
    ASSERT_EQ(pipe(logPipe), 0);
    ASSERT_EQ(fcntl(logPipe[1], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::thread drain([&got, fd = logPipe[0]] {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const Buffers buffers = allocateBuffers();
    LogFile logFile;
    takeLog(logFile, logPipe[1], buffers.log);
    readInput(in, out, logFile, buffers, NO_SUCH_DIR, STAMP);
    const int flags = fcntl(logPipe[1], F_GETFL);
    close(logPipe[1]);
    drain.join();
    const Expected want = expectedFor(input);
    EXPECT_FALSE(logFailed(logFile));
    EXPECT_TRUE(got == want.log) << "got " << got.size() << " of " << want.log.size() << " bytes";
    EXPECT_NE(flags & O_NONBLOCK, 0) << "the flags of the log's description changed";
    lseek(out, 0, SEEK_SET);
    EXPECT_TRUE(readRest(out) == want.trace);
    close(logPipe[0]);
    close(in);
    close(out);
}

// A stop asked before the first read: nothing is read, so nothing is
// echoed, traced or settled, and the input is left where it was.
TEST(RunCycle, StopAskedBeforeTheFirstReadReadsNothing)
{
    const int in = inputOf("line\n\027ABC\n");
    ASSERT_GE(in, 0) << std::strerror(errno);
    const int log = memfd_create("log", 0);
    const int out = memfd_create("trace", 0);
    const Buffers buffers = allocateBuffers();
    LogFile logFile;
    takeLog(logFile, log, buffers.log);
    setStop(SIGTERM);
    const InputEnd end = readInput(in, out, logFile, buffers, NO_SUCH_DIR, STAMP);
    setStop(0);
    EXPECT_EQ(end.signal, SIGTERM);
    EXPECT_FALSE(logFailed(logFile));
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0);
    lseek(log, 0, SEEK_SET);
    lseek(out, 0, SEEK_SET);
    EXPECT_EQ(readRest(log), "");
    EXPECT_EQ(readRest(out), "");
    close(in);
    close(log);
    close(out);
}

// Allocations by operator new while counting is on: the read loop's own
// memory is taken before it reads, so the count of a run does not grow
// with its markers.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

void* operator new(std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* const p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

namespace {

// Settles markers, found and removed, with names hundreds of bytes long
// and the longest a chunk holds (none of the delimiters e, t, b in them),
// beneath a real pending directory, and gives the allocations the run
// made, from the first read to the log's close.
std::size_t allocationsOfRun(const std::string& pend, int markers)
{
    const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'k');
    const std::string missing(2046, 'n');  // not found: no such entry
    std::string input;
    for (int i = 0; i < markers; ++i) {
        std::string name = deep;
        name.append("/").append(200, 'f').append(std::to_string(i));
        std::string file = pend;
        file.append("/").append(name);
        EXPECT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0644)), 0) << name;
        input.append("\027").append(name).append("\n\027").append(missing).append("\n");
    }
    const int in = inputOf(input);
    EXPECT_GE(in, 0) << std::strerror(errno);
    const int log = memfd_create("log", 0);
    const int out = memfd_create("trace", 0);
    const Buffers buffers = allocateBuffers();
    LogFile logFile;
    takeLog(logFile, dup(log), buffers.log);  // closeLog closes the copy
    allocations = 0;
    counting = true;
    readInput(in, out, logFile, buffers, pend, STAMP);
    const int closed = closeLog(logFile);
    counting = false;
    EXPECT_FALSE(logFailed(logFile));
    EXPECT_EQ(closed, 0) << std::strerror(closed);
    lseek(log, 0, SEEK_SET);
    const std::string written = readRest(log);
    std::size_t located = 0;
    for (std::size_t at = 0;
         (at = written.find(" located. Sending ACK\n", at)) != std::string::npos; ++at)
        ++located;
    EXPECT_EQ(located, static_cast<std::size_t>(markers));
    close(in);
    close(log);
    close(out);
    return allocations;
}

TEST(RunCycle, NoMarkerAllocates)
{
    char dir[] = "/tmp/acksweep-cycle-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
    const std::string pend = dir;
    const std::string deep = pend + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((deep + "/" + std::string(200, 'k')).c_str(), 0755), 0);
    const std::size_t one = allocationsOfRun(pend, 1);
    const std::size_t many = allocationsOfRun(pend, 200);
    EXPECT_EQ(one, 0U) << "a run allocated once its memory was taken";
    EXPECT_EQ(many, one) << "allocations grew with the markers";
    ASSERT_EQ(rmdir((deep + "/" + std::string(200, 'k')).c_str()), 0);
    ASSERT_EQ(rmdir(deep.c_str()), 0);
    ASSERT_EQ(rmdir(dir), 0);
}

}  // namespace
