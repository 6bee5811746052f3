// ackSweep under signals: a stop keeps what was read but settles only
// whole chunks, and acts within a bound whatever blocks and whatever signal
// state the parent handed on; any other signal changes nothing.  Standard
// descriptors whose file description is non-blocking work like blocking
// ones and keep their flags.

#include "sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace sandbox;
using namespace std::string_literals;

namespace {

using cases::PrintTo;

class Signals : public TreeTest {};

int pipeSize(int fd)
{
    return fcntl(fd, F_GETPIPE_SZ);
}

// Whether the pipe or FIFO holds more than half of what it can: with the
// run asleep, it waits to write there.  (A piece takes a page of its own
// when it does not fit into the last one, so a full FIFO may hold less
// than its size.)
bool full(int fd)
{
    return bytesIn(fd) > pipeSize(fd) / 2;
}

// Numbered lines of plain text, every line a different one.
std::string lines(std::size_t size)
{
    std::string s;
    for (int i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i) + " " + std::string(60, '.') + "\n";
    return s;
}

// A marker for each name after size bytes of plain lines: the input, and
// the log and trace that a whole run over it writes.
struct Backlog {
    std::string input;
    std::string log;
    std::string trace;
};

Backlog backlogFor(const std::vector<std::string>& names, std::size_t size)
{
    Backlog b;
    for (const auto& name : names) {
        const std::string chunks = lines(size) + "\027" + name + "\n";
        b.input += chunks;
        b.log += chunks + located(pend(name));
        b.trace += trace(pend(name));
    }
    return b;
}

// Reads fd on another thread until its end (or until stopped), pausing
// after every read, as a slow reader does.
class Drain {
public:
    Drain(int fd, std::size_t readSize, std::chrono::microseconds pause)
        : thread_([this, fd, readSize, pause] {
              std::vector<char> buf(readSize);
              while (!stopped_) {
                  pollfd p{fd, POLLIN, 0};
                  if (poll(&p, 1, 10) != 1)
                      continue;
                  const ssize_t n = read(fd, buf.data(), buf.size());
                  if (n <= 0)
                      return;
                  got_.append(buf.data(), static_cast<std::size_t>(n));
                  size_ = got_.size();
                  if (!hurried_)
                      std::this_thread::sleep_for(pause);
              }
          })
    {
    }
    ~Drain() { stop(); }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    std::size_t size() const { return size_; }
    // Ends the reading at once; everything read so far.
    const std::string& stop()
    {
        stopped_ = true;
        return join();
    }
    // Reads the rest without pausing, waits for the end of the input;
    // everything read.
    const std::string& join()
    {
        hurried_ = true;
        if (thread_.joinable())
            thread_.join();
        return got_;
    }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<bool> hurried_{false};
    std::atomic<std::size_t> size_{0};
    std::string got_;
    std::thread thread_;
};

// Sends sig to the child every few milliseconds until it ends; its wait
// status as waitWithin gives it.
int signalUntilEnd(const Child& c, int sig, int seconds)
{
    return waitWithin(c, seconds, [&c, sig] { kill(c.pid, sig); });
}

bool endedByStop(int status)
{
    const int code = exitCode(status);
    return code == 255 || code == 1000 + SIGTERM;
}

// Whether sig waits to be taken by process pid: once it is not, its
// handler has run and the call it interrupted has returned.
bool pending(pid_t pid, int sig)
{
    for (const char* key : {"ShdPnd", "SigPnd"}) {
        const unsigned long long mask = std::strtoull(statusField(pid, key).c_str(), nullptr, 16);
        if ((mask >> (sig - 1) & 1U) != 0)
            return true;
    }
    return false;
}

// Whether process pid is stopped (SIGSTOP): it runs no code until SIGCONT,
// so signals sent meanwhile are all pending when it goes on.
bool stopped(pid_t pid)
{
    return statusField(pid, "State").find('T') != std::string::npos;
}

void pauseProcess(pid_t pid)
{
    kill(pid, SIGSTOP);
    ASSERT_TRUE(eventually([pid] { return stopped(pid); }));
}

// Fills a pipe from its write end, whose flags are then as before, in
// writes of size bytes; what it was filled with.
std::string fillPipe(int fd, std::size_t size = 4096)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(size, 'p');
    std::string all;
    while (write(fd, block.data(), block.size()) > 0)
        all += block;
    fcntl(fd, F_SETFL, flags);
    return all;
}

// A line not yet ended when a stop comes: echoed as it is, cut at a NUL,
// and nothing more.  Only the real end of the input makes it a chunk.
struct PartialCase {
    const char* label;
    int sig;
    std::string before;   // whole chunks, in the log before the stop
    std::string partial;  // read, but not yet a chunk
    std::string echo;     // what the log gets of it at the stop
};

const PartialCase PARTIAL_CASES[] = {
    {"MarkerWithoutLineFeed", SIGTERM, "line\n", "\027ABC", "\027ABC"},
    {"MarkerCutAtNul", SIGINT, "line\n", "\027ABC\0DEF"s, "\027ABC"},
    {"ContinuationOfALongLine", SIGHUP, LONG_2047, "\027ABC", "\027ABC"},
};

class Partial : public Signals, public testing::WithParamInterface<PartialCase> {};

TEST_P(Partial, LineIsEchoedAtAStopButNotSettled)
{
    const PartialCase& p = GetParam();
    touchAll({"ABC"});
    Child c = start({});
    send(c, p.before + p.partial);
    // The log holds what came before and the pipe is empty: all was read.
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == p.before && bytesIn(c.in) == 0; }));
    kill(c.pid, p.sig);
    const int status = waitWithin(c, HARNESS_SECONDS);
    close(c.in);
    EXPECT_EQ(exitCode(status), 1000 + p.sig);
    EXPECT_EQ(readFile(ACKLOG), p.before + p.echo);
    EXPECT_EQ(readRest(c.out), "");
    EXPECT_TRUE(exists(pend("ABC")));
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Stop, Partial, testing::ValuesIn(PARTIAL_CASES), label);

// A signal that is not a stop signal, while the run waits in a read, a
// write or an open: the run is the one it would have been without it.
class Other : public Signals, public testing::WithParamInterface<int> {};

TEST_P(Other, WhileWaitingForInputChangesNothing)
{
    const int sig = GetParam();
    touchAll({"A", "B"});
    Child c = start({});
    std::string out;
    send(c, "one\n\027A\n");
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    // The wait for input is the poll before the read, which alone takes a
    // stop (the read itself is made with the stop signals held).
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return blockedIn(c.pid, {"do_sys_poll"}); }))
            << "the run never waited for input";
        kill(c.pid, sig);
    }
    send(c, "two\n\027B\n");
    EXPECT_TRUE(readUntil(c, out, trace(pend("A")) + trace(pend("B"))));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    close(c.out);
    EXPECT_EQ(out, trace(pend("A")) + trace(pend("B")));
    EXPECT_EQ(logOf(c), "one\n\027A\n" + located(pend("A")) + "two\n\027B\n" + located(pend("B")));
    EXPECT_FALSE(exists(pend("A")) || exists(pend("B")));
}

TEST_P(Other, WhileWritingALogNotReadChangesNothing)
{
    const int sig = GetParam();
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const auto names = numbered("F", 40);
    touchAll(names);
    const Backlog want = backlogFor(names, 7000);
    Options o;
    o.in = inputFile(want.input);
    o.out = open((IO_DIR + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c = start(o);
    // The FIFO full and the run asleep: it waits in a write of the log.
    ASSERT_TRUE(eventually([&] { return full(reader) && blockedIn(c.pid, {"pipe_write"}); }));
    kill(c.pid, sig);
    Drain drain(reader, 4096, std::chrono::microseconds(500));
    const int status = signalUntilEnd(c, sig, HARNESS_SECONDS);
    const std::string drained = withStampsNamed(drain.join(), c.started, std::time(nullptr));
    EXPECT_EQ(exitCode(status), 0);
    EXPECT_TRUE(drained == want.log) << "the log differs from the run's input and records";
    EXPECT_EQ(readFile(IO_DIR + "/stdout"), want.trace);
    EXPECT_EQ(goneWithoutRecord(names, drained), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(PENDDIR));
    close(reader);
    close(o.in);
    close(o.out);
}

TEST_P(Other, WhileOpeningALogNobodyReadsChangesNothing)
{
    const int sig = GetParam();
    ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0);
    touchAll({"A"});
    Child c = start({});
    // Nobody reads the FIFO, so the run can only be asleep in its open.
    for (int i = 0; i < 3 && eventually([&] {
                        return blockedIn(c.pid, {"wait_for_partner", "fifo_open"});
                    });
         ++i)
        kill(c.pid, sig);
    const int reader = open(ACKLOG.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return holdsOpen(c.pid, ACKLOG); }))
        << "the open was not resumed: " << takeAll(c.out);
    send(c, "one\n\027A\n");
    std::string out;
    EXPECT_TRUE(readUntil(c, out, trace(pend("A"))));
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    out += readRest(c.out);
    close(c.out);
    EXPECT_EQ(out, trace(pend("A")));
    EXPECT_EQ(withStampsNamed(takeAll(reader), c.started, std::time(nullptr)),
              "one\n\027A\n" + located(pend("A")));
    EXPECT_FALSE(exists(pend("A")));
    close(reader);
}

INSTANTIATE_TEST_SUITE_P(NotAStop, Other, testing::Values(SIGALRM, SIGWINCH, SIGCHLD),
                         [](const auto& info) {
                             return std::string("SIG") + sigabbrev_np(info.param);
                         });

// Signals that ackSweep does not catch keep their default action; SIGIO
// is one of them, as the watch of the log's way sends none.
TEST_F(Signals, UserSignalEndsTheProcess)
{
    for (const int sig : {SIGUSR1, SIGIO}) {
        ASSERT_TRUE(truncate(ACKLOG.c_str(), 0) == 0 || errno == ENOENT);
        Child c = start({});
        send(c, "one\n");
        ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "one\n" && sleeping(c.pid); }));
        kill(c.pid, sig);
        const int status = waitWithin(c, HARNESS_SECONDS);
        close(c.in);
        close(c.out);
        EXPECT_EQ(exitCode(status), 1000 + sig) << sigabbrev_np(sig);
    }
}

// The signal state a parent may hand on across exec.
struct InheritedCase {
    const char* label;
    // cppcheck-suppress unusedStructMember ; read through the test's parameter
    std::vector<std::string> settings;  // for signalstate
};

const InheritedCase INHERITED_CASES[] = {
    {"NothingInherited", {}},
    {"AlarmSignalBlocked", {"block=" + std::to_string(SIGALRM)}},
    {"AlarmSignalIgnored", {"ignore=" + std::to_string(SIGALRM)}},
    {"StopSignalsBlocked",
     {"block=" + std::to_string(SIGTERM) + "," + std::to_string(SIGINT) + "," +
      std::to_string(SIGHUP)}},
    {"AlarmPending", {"alarm=1"}},
    {"IntervalTimerPending", {"itimer=20"}},
};

// Which output blocks when the stop comes; the other one is then full too
// (the trace) or fills at once (the log).
enum class First { Log, Trace };

class Inherited : public Signals,
                  public testing::WithParamInterface<std::tuple<InheritedCase, First>> {};

// The log is a FIFO that is read only at the end and the trace a pipe that
// is never read: after the stop, one output blocks after the other.
TEST_P(Inherited, StopEndsTheRunWhenBothOutputsBlock)
{
    const auto& [inherited, first] = GetParam();
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const auto names = numbered("M", 10000);
    std::vector<std::string> existing;
    for (std::size_t i = 0; i < names.size(); i += 100)
        existing.push_back(names[i]);
    touchAll(existing);
    Options o;
    o.in = inputFile(markersFor(names));
    o.via = {SIGNALSTATE_BIN};
    o.via.insert(o.via.end(), inherited.settings.begin(), inherited.settings.end());
    o.via.emplace_back("--");
    Child c = start(o);
    // A trace pipe of one page: a write of the trace buffer that poll lets
    // through waits after its first page, until the tick cuts it short.
    ASSERT_EQ(fcntl(c.out, F_SETPIPE_SZ, 4096), 4096) << std::strerror(errno);
    std::string drained;
    if (first == First::Trace) {
        // The log is read until the trace pipe is full.
        Drain drain(reader, 65536, std::chrono::microseconds(0));
        EXPECT_TRUE(eventually([&] { return full(c.out) && sleeping(c.pid); }));
        drained = drain.stop();
    } else {
        EXPECT_TRUE(eventually([&] { return full(reader) && sleeping(c.pid); }));
    }
    ASSERT_TRUE(eventually([&] { return sleeping(c.pid); }));
    kill(c.pid, SIGTERM);
    const int status = waitWithin(c, HARNESS_SECONDS);
    drained = withStampsNamed(drained + takeAll(reader), c.started, std::time(nullptr));
    EXPECT_TRUE(endedByStop(status)) << "exit " << exitCode(status);
    EXPECT_EQ(goneWithoutRecord(existing, drained), std::vector<std::string>{});
    close(reader);
    close(o.in);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Stop, Inherited,
                         testing::Combine(testing::ValuesIn(INHERITED_CASES),
                                          testing::Values(First::Log, First::Trace)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == First::Log ? "_LogFirst"
                                                                           : "_TraceFirst");
                         });

// Whether got is the start of want and ends at a line's end: an output
// that a stop ended takes nothing after the piece it dropped.
bool wholeLinePrefix(const std::string& got, const std::string& want)
{
    return want.compare(0, got.size(), got) == 0 && (got.empty() || got.back() == '\n');
}

// A reader that takes an output slowly but steadily: the stop must not
// wait for it to take all that was read.
enum class Slow { Log, Trace };

class SlowReader : public Signals, public testing::WithParamInterface<Slow> {};

TEST_P(SlowReader, StopDoesNotWaitForIt)
{
    const Slow slow = GetParam();
    const int reader = slow == Slow::Log ? fifoLog() : -1;
    ASSERT_TRUE(slow == Slow::Trace || reader >= 0) << std::strerror(errno);
    std::string input;
    std::string want;
    if (slow == Slow::Log) {
        input = lines(std::size_t{2} * 1024 * 1024);  // cppcheck-suppress redundantAssignment
        want = input;
    } else {
        for (const auto& name : numbered("T", 60000)) {
            input += "\027" + name + "\n";
            want += trace(pend(name));
        }
    }
    Options o;
    o.in = inputFile(input);
    Child c = start(o);
    Drain drain(slow == Slow::Log ? reader : c.out, 1024, std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return drain.size() > 0; }));
    kill(c.pid, SIGTERM);
    const int status = waitWithin(c, HARNESS_SECONDS);
    std::string got = drain.join();
    if (slow == Slow::Log) {
        EXPECT_TRUE(endedByStop(status)) << "exit " << exitCode(status);
        EXPECT_TRUE(wholeLinePrefix(got, want)) << "the log is not the start of the input";
        close(reader);
    } else {
        // The log, a regular file, lost nothing; the trace may end inside a line.
        EXPECT_EQ(exitCode(status), 1000 + SIGTERM);
        EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << "the trace is not its start";
    }
    EXPECT_LT(got.size(), want.size());
    close(o.in);
    close(c.out);
}

INSTANTIATE_TEST_SUITE_P(Stop, SlowReader, testing::Values(Slow::Log, Slow::Trace),
                         [](const auto& info) {
                             return std::string(info.param == Slow::Log ? "OfAFifoLog"
                                                                        : "OfTheTrace");
                         });

// The stop comes while a write of the log blocks; the reader then takes
// all there is.  The write that the stop cut short is lost, whatever the
// reader does after, and no file goes without its record.
// The reader drains only once the stop was taken, so the blocked write
// cannot have finished first.  The drop is told as the stop's doing.
TEST_F(Signals, StopWhileTheLogWriteBlocksThenTheReaderDrains)
{
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const auto names = numbered("F", 60);
    touchAll(names);
    const Backlog want = backlogFor(names, 5000);
    Options o;
    o.in = inputFile(want.input);
    o.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    o.err = errorFile();
    Child c = start(o);
    ASSERT_TRUE(eventually([&] { return full(reader) && sleeping(c.pid); }));
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !pending(c.pid, SIGTERM); }));
    Drain drain(reader, 65536, std::chrono::microseconds(0));
    const int status = waitWithin(c, HARNESS_SECONDS);
    const std::string drained = withStampsNamed(drain.join(), c.started, std::time(nullptr));
    EXPECT_EQ(exitCode(status), 255);
    EXPECT_TRUE(wholeLinePrefix(drained, want.log)) << "the log is not the start of its lines";
    EXPECT_EQ(goneWithoutRecord(names, drained), std::vector<std::string>{});
    EXPECT_TRUE(readFile(IO_DIR + "/stderr")
                    .starts_with("ackSweep: " + ACKLOG + ": Interrupted system call\n"))
        << readFile(IO_DIR + "/stderr");
    close(reader);
    close(o.in);
    close(o.out);
    close(o.err);
}

// The stop comes while the write-out before a read waits for the trace's
// reader, and the producer then finishes its line and ends, as when one
// signal stops the whole pipeline: nothing more is read, and the
// unfinished marker is only echoed.
TEST_F(Signals, StopDuringTheWriteOutBeforeAReadEndsTheInput)
{
    touchAll({"ORDER-00", "ORDER-0042"});
    const auto names = numbered("MISSING", 200);
    Child c = start({});
    ASSERT_EQ(fcntl(c.out, F_SETPIPE_SZ, 4096), 4096) << std::strerror(errno);
    send(c, markersFor(names) + "\027ORDER-00");
    ASSERT_TRUE(eventually([&] { return full(c.out) && bytesIn(c.in) == 0 && sleeping(c.pid); }));
    ASSERT_NO_FATAL_FAILURE(pauseProcess(c.pid));
    kill(c.pid, SIGTERM);
    send(c, "42\nLATE\n");
    close(c.in);
    c.in = -1;
    kill(c.pid, SIGCONT);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    std::string log;
    for (const auto& name : names)
        log += "\027" + name + "\n" + notFound(pend(name));
    EXPECT_EQ(logOf(c), log + "\027ORDER-00");
    EXPECT_TRUE(exists(pend("ORDER-00")) && exists(pend("ORDER-0042")));
    close(c.out);
}

// A stop that comes between the loop's look at the stop and its read
// (the preloaded stopshim raises it at the entry of the second read, and
// its producer writes LATE once the handler has run): no read starts
// after the handler, so LATE stays unread.  Only the wait before a read
// takes a stop; one that comes at the read itself is taken once it has
// returned, and what it read is echoed only.
TEST_F(Signals, NoReadStartsAfterTheStopsHandler)
{
    touchAll({"A", "B"});
    Options o;
    // Only the run gets the library, not a command that runs it.
    o.via = {"/usr/bin/env", "LD_PRELOAD="s + STOPSHIM_LIB};
    o.env = {"STOPSHIM_READ=2", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    Child c = start(o);
    send(c, "one\n\027A\n");
    std::string out;
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    send(c, "two\n\027B\n");
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGINT);
    close(c.in);
    EXPECT_EQ(logOf(c), "one\n\027A\n" + located(pend("A")) + "two\n\027B\n");
    EXPECT_EQ(readRest(c.out), "");
    EXPECT_TRUE(exists(pend("B")));
    close(c.out);
}

// The same for the log's open at start (stopshim raises SIGTERM at it and
// tells "late open" when the handler has run by then): the open is made
// with the stop signals held, and the stop is taken after it.
TEST_F(Signals, NoLogIsOpenedAfterTheStopsHandler)
{
    Options o;
    o.via = {"/usr/bin/env", "LD_PRELOAD="s + STOPSHIM_LIB};
    o.env = {"STOPSHIM_OPEN=" + ACKLOG, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    o.err = errorFile();
    Child c = start(o);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    close(c.in);
    EXPECT_EQ(readFile(IO_DIR + "/stderr"), "");
    EXPECT_EQ(readRest(c.out), "");
    close(o.err);
    close(c.out);
}

// One read holds many markers; the stop comes at the third one's record.
// That marker is settled, no other after it: the rest is echoed only.
TEST_F(Signals, NoMarkerIsSettledAfterTheStop)
{
    const auto names = numbered("S", 300);
    touchAll(names);
    Options o;
    o.in = inputFile(markersFor(names));
    o.out = open((IO_DIR + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The log's third write is the third marker's record (8).
    underStrace(o, {"-o", "/dev/null", "-e", "inject=writev:signal=TERM:when=3"});
    Child c = start(o);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    EXPECT_EQ(logOf(c), logSettlingFirst(names, 3));
    EXPECT_EQ(readFile(IO_DIR + "/stdout"),
              trace(pend("S0")) + trace(pend("S1")) + trace(pend("S2")));
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(exists(pend(names[i])), i >= 3) << names[i];
    close(o.in);
    close(o.out);
}

// Two stop signals taken at once (both sent while the process is
// stopped): it ends by the first whose handler runs, SIGTERM's, as the
// kernel runs the handler of the higher-numbered one first.
TEST_F(Signals, TwoStopSignalsEndItByTheFirst)
{
    Child c = start({});
    send(c, "one\n");
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "one\n" && sleeping(c.pid); }));
    ASSERT_NO_FATAL_FAILURE(pauseProcess(c.pid));
    kill(c.pid, SIGTERM);
    kill(c.pid, SIGINT);
    kill(c.pid, SIGCONT);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    close(c.in);
    close(c.out);
}

// The log's write comes back short at the stop: the rest of it is
// dropped, not resumed, and told as the stop's doing.
TEST_F(Signals, WriteCutShortAtTheStopIsNotResumed)
{
    Options o;
    o.in = inputFile("one\ntwo\n");
    o.err = errorFile();
    // Nothing is written, and the call says 4 bytes were.
    underStrace(o, {"-o", "/dev/null", "-e", "inject=writev:retval=4:signal=TERM:when=1"});
    Child c = start(o);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 255);
    EXPECT_EQ(readFile(ACKLOG), "");
    EXPECT_EQ(readFile(IO_DIR + "/stderr"), "ackSweep: " + ACKLOG +
                                                ": Interrupted system call\nackSweep: " + ACKLOG +
                                                ": 4 bytes lost\n");
    close(o.in);
    close(o.err);
    close(c.out);
}

// After the stop, an output that takes no bytes is not waited for: the
// trace lines held when the log's write was cut are dropped, and the
// trace's reader coming back later gets none of them.
TEST_F(Signals, OutputThatTakesNothingAtTheStopIsNotWaitedFor)
{
    const int reader = fifoLog();
    ASSERT_GE(reader, 0) << std::strerror(errno);
    int tracePipe[2] = {-1, -1};
    ASSERT_EQ(pipe2(tracePipe, O_CLOEXEC), 0);
    const std::string prefilled = fillPipe(tracePipe[1]);
    Options o;
    // The log fills before the trace buffer does: the run waits in a
    // write of the log with trace lines held.
    o.in = inputFile(markersFor(numbered("M", 700)));
    o.out = tracePipe[1];
    Child c = start(o);
    ASSERT_TRUE(eventually([&] { return full(reader) && sleeping(c.pid); }));
    kill(c.pid, SIGTERM);
    int status = -1;
    bool ended = false;
    EXPECT_TRUE(eventually([&] {
        ended = waitpid(c.pid, &status, WNOHANG) == c.pid;
        return ended || (!pending(c.pid, SIGTERM) && sleeping(c.pid));
    }));
    const std::string got = takeAll(tracePipe[0]);
    if (!ended)
        status = waitWithin(c, HARNESS_SECONDS);
    EXPECT_EQ(exitCode(status), 255);
    EXPECT_EQ(got + takeAll(tracePipe[0]), prefilled) << "trace lines were written after the stop";
    close(reader);
    close(o.in);
    close(tracePipe[0]);
    close(tracePipe[1]);
    close(c.out);
}

// The tick goes on after the first second: the stop comes at a record
// whose removal then takes longer than a second, and the trace's write
// after it blocks on a reader that does not read.  It is cut all the same.
TEST_F(Signals, WriteThatBlocksMoreThanASecondAfterTheStopIsCut)
{
    const auto names = numbered("MISSING", 300);
    touchAll({"LAST"});
    std::string log;
    std::string fullTrace;
    for (const auto& name : names) {
        log += "\027" + name + "\n" + notFound(pend(name));
        fullTrace += trace(pend(name));
    }
    Options o;
    o.in = inputFile(markersFor(names) + "\027LAST\n");
    // The log's first write is LAST's record; its removal waits 1.5 s.
    underStrace(o, {"-o", "/dev/null", "-e", "inject=writev:signal=TERM:when=1", "-e",
                    "inject=unlinkat:delay_enter=1500000"});
    Child c = start(o);
    ASSERT_EQ(fcntl(c.out, F_SETPIPE_SZ, 4096), 4096) << std::strerror(errno);
    const int status = waitWithin(c, HARNESS_SECONDS);
    const std::string got = takeAll(c.out);
    EXPECT_EQ(exitCode(status), 1000 + SIGTERM);
    EXPECT_EQ(logOf(c), log + "\027LAST\n" + located(pend("LAST")));
    EXPECT_FALSE(exists(pend("LAST")));
    EXPECT_LT(got.size(), fullTrace.size());
    EXPECT_TRUE(fullTrace.starts_with(got)) << "the trace is not the start of its lines";
    close(o.in);
    close(c.out);
}

// A pipe whose file description the parent made non-blocking.
struct NonBlockingPipe {
    int fds[2] = {-1, -1};
    explicit NonBlockingPipe(int end)
    {
        if (pipe2(fds, O_CLOEXEC) == 0)
            fcntl(fds[end], F_SETFL, fcntl(fds[end], F_GETFL) | O_NONBLOCK);
    }
    ~NonBlockingPipe()
    {
        for (const int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    NonBlockingPipe(const NonBlockingPipe&) = delete;
    NonBlockingPipe& operator=(const NonBlockingPipe&) = delete;
    void closeEnd(int end)
    {
        close(fds[end]);
        fds[end] = -1;
    }
    bool nonBlocking(int end) const { return (fcntl(fds[end], F_GETFL) & O_NONBLOCK) != 0; }
};

// Input that comes in bursts with pauses, each burst ending inside a
// line: the run waits for the next burst and handles the stream exactly.
TEST_F(Signals, NonBlockingInputInBurstsIsHandledWhole)
{
    touchAll({"A", "B", "C"});
    NonBlockingPipe in(0);
    ASSERT_TRUE(in.nonBlocking(0));
    Options o;
    o.in = in.fds[0];
    Child c = start(o);
    const std::string longLine(3000, 'L');
    const std::string bursts[] = {"one\n\027A\npar", "tial\n" + longLine + "\n\027B\n\027NO\nlo",
                                  "ng\nlast\n\027C"};
    const std::string traces[] = {trace(pend("A")), trace(pend("B")) + trace(pend("NO")), ""};
    std::string out;
    std::string want;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write(in.fds[1], bursts[i].data(), bursts[i].size()),
                  static_cast<ssize_t>(bursts[i].size()));
        want += traces[i];
        // The burst is handled and the run waits for more.
        EXPECT_TRUE(readUntil(c, out, want)) << "burst " << i;
        EXPECT_TRUE(eventually([&] { return bytesIn(in.fds[0]) == 0 && sleeping(c.pid); }));
    }
    in.closeEnd(1);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
    out += readRest(c.out);
    close(c.out);
    EXPECT_EQ(out, want + trace(pend("C")));
    EXPECT_EQ(logOf(c), "one\n\027A\n" + located(pend("A")) + "partial\n" + longLine + "\n\027B\n" +
                            located(pend("B")) + "\027NO\n" + notFound(pend("NO")) +
                            "long\nlast\n\027C" + located(pend("C")));
    EXPECT_TRUE(std::filesystem::is_empty(PENDDIR));
    EXPECT_TRUE(in.nonBlocking(0)) << "the flags of the input's description changed";
}

// A trace far larger than the pipe, read slowly: every line arrives.
TEST_F(Signals, NonBlockingOutputReadSlowlyGetsTheWholeTrace)
{
    const auto names = numbered("T", 20000);
    std::string fullTrace;
    for (const auto& name : names)
        fullTrace += trace(pend(name));
    NonBlockingPipe out(1);
    Options o;
    o.in = inputFile(markersFor(names));
    o.out = out.fds[1];
    Child c = start(o);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HARNESS_SECONDS);
    while (got.size() < fullTrace.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out.fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        const ssize_t n = read(out.fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 0);
    EXPECT_TRUE(got == fullTrace) << "got " << got.size() << " of " << fullTrace.size() << " bytes";
    std::string log;
    for (const auto& name : names)
        log += "\027" + name + "\n" + notFound(pend(name));
    EXPECT_TRUE(logOf(c) == log);
    EXPECT_TRUE(out.nonBlocking(1)) << "the flags of the output's description changed";
    close(o.in);
}

// Waiting for input on a non-blocking pipe is still a wait that a stop
// ends, and only a stop.
TEST_F(Signals, StopWhileWaitingOnNonBlockingInput)
{
    NonBlockingPipe in(0);
    ASSERT_EQ(write(in.fds[1], "line\n", 5), 5);
    Options o;
    o.in = in.fds[0];
    Child c = start(o);
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG) == "line\n" && sleeping(c.pid); }));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    EXPECT_TRUE(in.nonBlocking(0));
    close(c.out);
}

TEST_F(Signals, StopSignalsEndTheInputAndLoseNothingRead)
{
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        touch(pend("ABC"));
        Child c = start({});
        send(c, "line\n\027ABC\npartial");
        std::string out;
        ASSERT_TRUE(readUntil(c, out, trace(pend("ABC"))));
        kill(c.pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
        close(c.in);
        close(c.out);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig;
        EXPECT_EQ(logOf(c), "line\n\027ABC\n" + located(pend("ABC")) + "partial")
            << "signal " << sig;
        EXPECT_FALSE(exists(pend("ABC")));
        ASSERT_EQ(unlink(ACKLOG.c_str()), 0);
    }
}

TEST_F(Signals, SignalIgnoredAtStartStaysIgnored)
{
    // As under nohup: the child inherits SIGHUP ignored.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &old), 0);
    Child c = start({});
    ASSERT_EQ(sigaction(SIGHUP, &old, nullptr), 0);
    send(c, "one\n\027A\n");
    std::string out;
    ASSERT_TRUE(readUntil(c, out, trace(pend("A"))));
    kill(c.pid, SIGHUP);
    send(c, "two\n");
    EXPECT_EQ(exitCode(finish(c)), 0);
    close(c.out);
    EXPECT_EQ(logOf(c), "one\n\027A\n" + notFound(pend("A")) + "two\n");
}

// Standard output is a pipe that nobody reads, so the trace blocks; the
// input is all read at once.  The signal must end the run: the markers
// settled before it keep their records and removals, the rest of what was
// read is echoed without records, and their files stay.
TEST_F(Signals, StopSignalEndsTheRunWhileTheTraceIsNotRead)
{
    // Three times the trace that the pipe and the trace buffer hold.
    const int count = static_cast<int>(384 * KIB / trace(pend("F00000")).size()) + 100;
    const auto names = numbered("F", count);
    touchAll(names);
    std::string fullTrace;
    for (const auto& name : names)
        fullTrace += trace(pend(name));
    Options o;
    o.in = inputFile(markersFor(names));
    Child c = start(o);
    ASSERT_TRUE(eventually([&] { return readFile(ACKLOG).find("located") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return blockedIn(c.pid, {"pipe_write"}); }))
        << "the run never blocked writing the trace into the full pipe";
    kill(c.pid, SIGTERM);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    const std::string log = logOf(c);
    const std::size_t settled = countOf(log, " located. ");
    EXPECT_GT(settled, 0U);
    EXPECT_LT(settled, names.size()) << "markers were settled after the stop";
    EXPECT_EQ(log, logSettlingFirst(names, settled));
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(exists(pend(names[i])), i >= settled) << names[i];
    const int flags = fcntl(c.out, F_GETFL);
    fcntl(c.out, F_SETFL, flags | O_NONBLOCK);
    const std::string got = readRest(c.out);
    EXPECT_LT(got.size(), fullTrace.size()) << "the trace never blocked";
    EXPECT_EQ(got, fullTrace.substr(0, got.size())) << "the trace is not a prefix of its lines";
    close(o.in);
    close(c.out);
}

// A FIFO as the log, with no reader: opening it blocks until the signal.
TEST_F(Signals, StopSignalEndsTheRunWhileOpeningALogNobodyReads)
{
    ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0);
    touchAll({"A"});
    Child c = start({});
    send(c, "\027A\n");
    ASSERT_TRUE(eventually([&] {
        return blockedIn(c.pid, {"wait_for_partner", "fifo_open"});
    })) << "the run never blocked opening the log, a FIFO without a reader";
    kill(c.pid, SIGTERM);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
    EXPECT_TRUE(exists(pend("A")));
    EXPECT_EQ(readRest(c.out), "");
    close(c.out);
}

// A FIFO as the log whose reader stops reading: the log blocks in the
// middle of the plain lines.  After the signal the rest is only echoed,
// which the log no longer takes: no marker is traced or settled, the files
// stay and the exit status tells of the loss.
TEST_F(Signals, StopSignalEndsTheRunWhileTheLogIsNotRead)
{
    ASSERT_EQ(mkfifo(ACKLOG.c_str(), 0644), 0);
    const int reader = open(ACKLOG.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // cppcheck-suppress resourceLeak ; a failed open leaves nothing to close
    ASSERT_GE(reader, 0);
    std::string plain;
    while (plain.size() < 200 * KIB)
        plain += "line " + std::to_string(plain.size()) + std::string(60, '.') + "\n";
    const auto names = numbered("F", 50);
    touchAll(names);
    Options o;
    o.in = inputFile(plain + markersFor(names));
    o.out = open((IO_DIR + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child c = start(o);
    ASSERT_TRUE(eventually([&] {
        pollfd p{reader, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }));
    ASSERT_TRUE(eventually([&] { return blockedIn(c.pid, {"pipe_write"}); }))
        << "the run never blocked writing the log, a FIFO that nobody reads";
    kill(c.pid, SIGTERM);
    EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 255);
    const std::string got = readRest(reader);
    EXPECT_EQ(got, plain.substr(0, got.size()));
    EXPECT_EQ(readFile(IO_DIR + "/stdout"), "");
    for (const auto& name : names)
        EXPECT_TRUE(exists(pend(name))) << name << " is gone without its record";
    close(reader);
    close(o.in);
    close(o.out);
}

}  // namespace
