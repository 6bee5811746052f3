// Standard input as a pipe: a pipe of small capacity is raised once its
// producer keeps it full, never above the system's limit, and a refusal
// changes nothing.  An idle or slow producer's pipe stays as it was made:
// an unprivileged user's pipe buffers count against a budget that all of
// that user's programs share.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace sandbox;

namespace {

using cases::PrintTo;

class InputPipe : public TreeTest {};

// The capacity ackSweep asks for (docs/reference.md, Input).
constexpr int WANTED = 256 * 1024;

const std::string MAX_SIZE = "/proc/sys/fs/pipe-max-size";

int systemMaxSize()
{
    return std::stoi(readFile(MAX_SIZE));
}

// The read and write ends of a pipe, or of a FIFO in the tree.
struct Ends {
    int read = -1;
    int write = -1;
};

Ends makePipe(bool fifo)
{
    Ends e;
    if (!fifo) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0)
            e = {fds[0], fds[1]};
        return e;
    }
    const std::string path = IO_DIR + "/fifo";
    if (mkfifo(path.c_str(), 0644) != 0)
        return e;
    // Opened without waiting for the other end, then made blocking.
    e.read = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    e.write = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    fcntl(e.read, F_SETFL, 0);
    return e;
}

// A producer that keeps the pipe full: rounds times, once the run has
// taken all the pipe held, fills it whole in one write, so that every read
// finds it full.  Stops early once the pipe was raised past what it held
// at first.  Gives the bytes written.
std::size_t keepFull(int writer, int rounds)
{
    const int first = fcntl(writer, F_GETPIPE_SZ);
    std::size_t sent = 0;
    for (int i = 0; i < rounds && fcntl(writer, F_GETPIPE_SZ) == first; ++i) {
        EXPECT_TRUE(eventually([&] { return bytesIn(writer) == 0; })) << "the run reads nothing";
        std::string fill(static_cast<std::size_t>(first), 'x');
        for (std::size_t at = 63; at < fill.size(); at += 64)
            fill[at] = '\n';
        EXPECT_EQ(write(writer, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        sent += fill.size();
    }
    return sent;
}

// Waits until the log holds size bytes: the run has read all that was sent.
void awaitLogSize(std::size_t size)
{
    EXPECT_TRUE(eventually([&] { return readFile(ACKLOG).size() == size; }))
        << "the log never held " << size << " bytes";
}

// The run of a program in a mount namespace of its own, in which
// pipe-max-size reads as the file at path.
std::vector<std::string> withMaxSizeFrom(const std::string& path)
{
    return {"/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind " + path + " " + MAX_SIZE + " && exec \"$@\"",
            "sh"};
}

struct CapacityCase {
    const char* label;
    bool fifo;    // a named FIFO rather than a pipe
    int before;   // the capacity the writer gives it first; 0: as made
    int maxSize;  // what pipe-max-size reads in the run; 0: the system's own
    int after;    // the capacity seen from the writer; 0: WANTED within the system's limit
};

const std::vector<CapacityCase> CAPACITY_CASES = {
    {"DefaultPipeIsRaised", false, 0, 0, 0},
    {"DefaultFifoIsRaised", true, 0, 0, 0},
    {"SmallPipeIsRaisedUpToALowLimit", false, 4096, 16384, 16384},
    {"PipeAboveALowLimitIsNotLowered", false, 65536, 16384, 65536},
    {"LargerPipeIsLeftAsItIs", false, 4 * WANTED, 0, 4 * WANTED},
};

class Capacity : public InputPipe, public testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacity, OfAPipeKeptFullIsRaisedToWhatTheReadsNeedWithinTheLimit)
{
    const CapacityCase& k = GetParam();
    if (k.maxSize != 0 && !asRoot())
        GTEST_SKIP() << "needs root to mount over " << MAX_SIZE;
    const Ends e = makePipe(k.fifo);
    ASSERT_GE(e.read, 0) << std::strerror(errno);
    ASSERT_GE(e.write, 0) << std::strerror(errno);
    if (k.before != 0) {
        ASSERT_EQ(fcntl(e.write, F_SETPIPE_SZ, k.before), k.before) << std::strerror(errno);
    }
    Options o;
    o.in = e.read;
    if (k.maxSize != 0) {
        const std::string limit = IO_DIR + "/pipe-max-size";
        writeFile(limit, std::to_string(k.maxSize) + "\n");
        o.via = withMaxSizeFrom(limit);
    }
    Child c = start(o);
    close(e.read);
    c.in = e.write;
    awaitLogSize(keepFull(e.write, 16));
    const int after = k.after != 0 ? k.after : std::min(WANTED, systemMaxSize());
    EXPECT_EQ(fcntl(e.write, F_GETPIPE_SZ), after);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Input, Capacity, testing::ValuesIn(CAPACITY_CASES), label);

// The raise comes with the fourth read in a row that finds the pipe
// full, neither sooner nor later: a producer that fills it three times
// finds it as it was made; one that fills it four times finds it raised
// before it fills it a fifth time.
struct FullReadsCase {
    const char* label;
    int fills;
    bool raised;
};

const std::vector<FullReadsCase> FULL_READS_CASES = {
    {"ThreeLeaveIt", 3, false},
    {"FourRaiseIt", 4, true},
};

class FullReads : public InputPipe, public testing::WithParamInterface<FullReadsCase> {};

TEST_P(FullReads, InARowRaiseThePipeAtTheFourth)
{
    const FullReadsCase& k = GetParam();
    Options o;
    Child c = start(o);
    ASSERT_EQ(fcntl(c.in, F_GETPIPE_SZ), 65536) << "the pipe is not made at its default";
    awaitLogSize(keepFull(c.in, k.fills));
    EXPECT_EQ(fcntl(c.in, F_GETPIPE_SZ), k.raised ? std::min(WANTED, systemMaxSize()) : 65536);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Input, FullReads, testing::ValuesIn(FULL_READS_CASES), label);

// A run through a pipe under strace, with the fcntl calls from the second
// on failing with error when one is given.
struct RefusalCase {
    const char* label;
    const char* error;  // nullptr: nothing is refused
    int after;          // the capacity seen from the writer; 0: WANTED within the limit
};

const std::vector<RefusalCase> REFUSAL_CASES = {
    {"NoneRaisesOnce", nullptr, 0},
    {"OverTheUserLimit", "EPERM", 65536},
    {"Busy", "EBUSY", 65536},
};

class Refusal : public InputPipe, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, ChangesNothingAndIsNotTold)
{
    const RefusalCase& k = GetParam();
    writeFile(pend("A"), "pending\n");
    const std::string calls = IO_DIR + "/calls";
    const int err = errorFile();
    Options o;
    o.err = err;
    o.env = {LEAK_CHECK_OFF};
    // fcntl64 on 32-bit architectures.
    std::vector<std::string> options = {"-f", "-o", calls, "-e", "trace=/^fcntl(64)?$"};
    // The first fcntl is the look at the pipe's capacity; every later one
    // fails, the raise among them.
    if (k.error != nullptr)
        options.insert(options.end(),
                       {"-e", "inject=/^fcntl(64)?$:error=" + std::string(k.error) + ":when=2+"});
    o.via = straceWith(options);
    Child c = start(o);
    ASSERT_EQ(fcntl(c.in, F_GETPIPE_SZ), 65536) << "the pipe is not made at its default";
    const std::size_t filled = keepFull(c.in, 16);
    awaitLogSize(filled);
    const int after = k.after != 0 ? k.after : std::min(WANTED, systemMaxSize());
    EXPECT_EQ(fcntl(c.in, F_GETPIPE_SZ), after);
    send(c, "\027A\nafter\n");
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    EXPECT_EQ(readRest(c.out), trace(pend("A")));
    close(c.out);
    const std::string log = withStampsNamed(readFile(ACKLOG), c.started, std::time(nullptr));
    EXPECT_EQ(log.substr(filled), "\027A\n" + located(pend("A")) + "after\n");
    EXPECT_FALSE(exists(pend("A")));
    EXPECT_EQ(errorsIn(err), "");
    close(err);
    // The raise was asked for once, and refused when a refusal was made.
    std::ifstream in(calls);
    std::vector<std::string> raises;
    for (std::string line; std::getline(in, line);) {
        if (line.find("F_SETPIPE_SZ") != std::string::npos)
            raises.push_back(line);
    }
    ASSERT_EQ(raises.size(), 1U);
    EXPECT_EQ(raises[0].find("(INJECTED)") != std::string::npos, k.error != nullptr) << raises[0];
}

INSTANTIATE_TEST_SUITE_P(Input, Refusal, testing::ValuesIn(REFUSAL_CASES), label);

// Producers that never keep the pipe full, run as an unprivileged user:
// the run's input pipe stays at the 64 KiB it was made with, as under cat,
// so idle runs take no more of that user's pipe budget than cat does.
struct ProducerCase {
    const char* label;
    int writes;        // writes of size bytes, each once the run took the one before
    std::size_t size;  // bytes per write
};

const std::vector<ProducerCase> PRODUCER_CASES = {
    {"Idle", 1, 10},
    {"SlowLines", 40, 100},
    {"SlowHalfFull", 20, 32768},
};

class Producer : public AsOtherUser<InputPipe>, public testing::WithParamInterface<ProducerCase> {};

TEST_P(Producer, ThatNeverKeepsThePipeFullLeavesItAsItWasMade)
{
    const ProducerCase& k = GetParam();
    Options o;
    o.unprivileged = true;
    Child c = start(o);
    ASSERT_EQ(fcntl(c.in, F_GETPIPE_SZ), 65536) << "the pipe is not made at its default";
    std::string line(k.size, 'y');
    line.back() = '\n';
    std::size_t sent = 0;
    for (int i = 0; i < k.writes; ++i) {
        ASSERT_TRUE(eventually([&] { return bytesIn(c.in) == 0; })) << "the run reads nothing";
        send(c, line);
        sent += line.size();
    }
    awaitLogSize(sent);
    EXPECT_EQ(fcntl(c.in, F_GETPIPE_SZ), 65536);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Input, Producer, testing::ValuesIn(PRODUCER_CASES), label);

}  // namespace
