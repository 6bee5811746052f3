// The program the suite runs is the program that ships: every build the
// end-to-end tests run confines itself exactly as the installed program
// does, but for its paths.

#include "sandbox.hpp"
#include "shipped_builds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <sys/socket.h>

using namespace sandbox;

void PrintTo(const ShippedBuild& b, std::ostream* os)
{
    *os << b.build;
}

namespace {

class Shipped : public TreeTest, public testing::WithParamInterface<ShippedBuild> {};

// The lines that one text holds more often than the other, each marked
// with the text that holds it: what two confinements written out differ
// in.  The BPF program's lines only when nothing else differs: the
// pseudo filter code says the same in words.
std::string linesApart(const std::string& installed, const std::string& tested)
{
    std::multiset<std::string> lines[2];
    for (int i = 0; i < 2; ++i) {
        std::istringstream in(i == 0 ? installed : tested);
        for (std::string line; std::getline(in, line);)
            lines[i].insert(line);
    }
    std::string apart[2];  // in words, in BPF
    for (int i = 0; i < 2; ++i) {
        for (auto at = lines[i].begin(); at != lines[i].end(); at = lines[i].upper_bound(*at)) {
            if (lines[1 - i].count(*at) >= lines[i].count(*at))
                continue;
            const bool bpf = at->find_first_not_of("0123456789abcdef") == std::string::npos;
            apart[bpf ? 1 : 0] += (i == 0 ? "installed only: " : "tested only:    ") + *at + "\n";
        }
    }
    return apart[0].empty() ? apart[1] : apart[0];
}

// The confinement of each build written out (Landlock's rules and the
// seccomp filter's program), against that of the installed program of
// the same kind.  Both are written out with the sandbox's paths.
TEST_P(Shipped, ConfinesAsTheInstalledProgram)
{
    const ShippedBuild& b = GetParam();
    ASSERT_NO_FATAL_FAILURE(writeFile(ACKLOG, ""));
    Options o;
    o.bin = b.installedDump;
    const Result installed = runSweep("", o);
    ASSERT_EQ(exitCode(installed.status), 0) << installed.err;
    ASSERT_NE(installed.out.find("bpf "), std::string::npos) << installed.out;
    o.bin = b.dump;
    const Result tested = runSweep("", o);
    ASSERT_EQ(exitCode(tested.status), 0) << tested.err;
    // Whole, in order; the lines apart say where.
    EXPECT_TRUE(tested.out == installed.out) << b.build << "\n"
                                             << linesApart(installed.out, tested.out);
    EXPECT_EQ(tested.err, "");
    EXPECT_EQ(installed.err, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Shipped, testing::ValuesIn(SHIPPED_BUILDS), [](const auto& info) {
    std::string name = info.param.build;
    std::erase(name, '-');
    return name;
});

}  // namespace

namespace {

// Every call the allow-list allows on this architecture is one that the
// program makes: each row is called by one of these runs, or is named
// here with the reason it is kept (a row kept for another C library says
// so in its comment too).  The rows come from the filter as the
// installed program builds it (without the test tools' rows that a
// sanitized tree's builds carry); the calls from strace, from the filter's
// load on.  A row added or removed in src/confine.cpp that no run calls
// comes here, or its run below.
struct KeptRow {
    const char* call;
    const char* why;
};

const KeptRow KEPT_ROWS[] = {
    // Other C libraries than this one (glibc), on this architecture.
    {"open", "openat, as other C libraries make it"},
    {"stat", "newfstatat, as other C libraries make it"},
    {"lstat", "newfstatat, as other C libraries make it"},
    {"fstat", "newfstatat, as other C libraries make it"},
    {"statx", "newfstatat, as other C libraries make it"},
    {"readlinkat", "readlink, as other C libraries make it"},
    {"access", "faccessat2, as other C libraries make it"},
    {"setitimer", "alarm, as other C libraries make it"},
    {"kill", "raise, as other C libraries make it"},
    {"tkill", "raise, as other C libraries make it"},
    {"exit", "exit_group, as other C libraries end"},
    {"gettimeofday", "clock_gettime, as other C libraries ask it"},
    {"time", "clock_gettime, as other C libraries ask it"},
    // This C library, where no run here leads it.
    {"faccessat", "faccessat2 on a kernel before 5.8"},
    {"clock_gettime", "the time where the vDSO cannot read the clock"},
    {"futex", "the C library's locks, when contended"},
    {"mmap", "allocation, where the heap cannot grow by brk"},
    {"mremap", "allocation, where the heap cannot grow by brk"},
    {"madvise", "memory given back by the allocator"},
    {"rt_sigprocmask", "abort, which blocks signals around its kill"},
    {"restart_syscall", "a call resumed after the process was stopped and continued"},
    {"brk", "allocation, where the heap grows after start"},
};

// Rows kept only in a sanitized tree: its builds carry the sanitizers'
// allocator, which holds freed memory back.
const KeptRow SANITIZED_ROWS[] = {
    {"munmap", "the release of memory, which the sanitizers' allocator holds back"},
};

// The same rows on i386.
const KeptRow I386_ROWS[] = {
    {"fcntl", "fcntl64, as other C libraries make it"},
    {"stat64", "statx, as other C libraries make it"},
    {"lstat64", "statx, as other C libraries make it"},
    {"fstat64", "statx, as other C libraries make it"},
    {"fstatat64", "statx, as other C libraries make it"},
    {"sigaction", "rt_sigaction, as other C libraries make it"},
    {"sigprocmask", "rt_sigprocmask, as other C libraries make it"},
    {"rt_sigreturn", "sigreturn, as other C libraries return from a handler"},
    {"sendto", "send as a call of its own; this C library makes it through socketcall"},
    {"mmap2", "allocation, where the heap cannot grow by brk"},
    {"clock_gettime64", "the time where the vDSO cannot read the clock"},
    {"futex_time64", "the C library's locks, when contended"},
};

// How strace names a call the filter knows by another name: i386's
// socket calls, multiplexed through socketcall, are shown by their own.
struct ShownAs {
    const char* call;   // as the filter names it
    const char* shown;  // as strace shows it
};

const ShownAs SHOWN_AS[] = {
    {"socketcall", "send"},
};

// The calls the filter allows on this architecture: libseccomp's pseudo
// filter code names each, with its number, which is negative (shown
// above 2^31) for a call this architecture lacks.
std::set<std::string> allowedCalls(const std::string& dump)
{
    std::set<std::string> calls;
    const std::string head = "# filter for syscall \"";
    for (std::size_t at = dump.find(head); at != std::string::npos; at = dump.find(head, at)) {
        at += head.size();
        const std::size_t quote = dump.find('"', at);
        const std::string call = dump.substr(at, quote - at);
        const unsigned long nr = std::stoul(dump.substr(quote + 3));
        if (nr < (1UL << 31))
            calls.insert(call);
    }
    return calls;
}

// The calls in a trace of strace -f from the filter's load on.
std::set<std::string> callsMade(const std::string& trace)
{
    std::set<std::string> calls;
    // libseccomp's looks at what the kernel has come before, with flags.
    const auto loaded = trace.find("seccomp(SECCOMP_SET_MODE_FILTER, 0, {");
    if (loaded == std::string::npos)
        return calls;
    std::istringstream lines(trace.substr(trace.find('\n', loaded) + 1));
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find_first_not_of("0123456789");
        at = line.find_first_not_of(' ', at);
        const std::size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", at);
        if (at != std::string::npos && end != std::string::npos && end > at && line[end] == '(')
            calls.insert(line.substr(at, end - at));
    }
    return calls;
}

// The runs: through every path of the work, each under strace -f.
struct CallRun {
    const char* label;
    bool durable;       // the durable build, its log a link
    bool outputClosed;  // standard output closed; else a pipe
    bool errorFull;     // standard error a socket that takes nothing more; else a file
    bool stopped;       // ended by a stop; else by the end of its input
};

const CallRun CALL_RUNS[] = {
    {"NormalOutputClosed", false, true, false, true},
    {"DurableThroughALink", true, false, false, true},
    {"ErrorFull", false, false, true, false},
};

class EveryCall : public TreeTest {
protected:
    // Removals, one through a directory, a marker for a missing file and
    // one for a directory, a rotation, a diagnostic, then the end.
    std::set<std::string> run(const CallRun& k)
    {
        const std::string trace = IO_DIR + "/strace." + k.label;
        std::filesystem::create_directory(pend("DIR"));
        std::filesystem::create_directory(pend("SUB"));
        for (const char* name : {"A", "B", "SUB/C"})
            writeFile(pend(name), "pending\n");
        if (k.durable) {
            writeFile(LOG_DIR + "/real.log", "");
            std::filesystem::create_symlink("real.log", ACKLOG);
        }
        int journal[2] = {-1, -1};
        Options o;
        o.bin = k.durable ? DURABLE_BIN : SANDBOX_BIN;
        underStrace(o, {"-f", "-o", trace});
        if (k.outputClosed)
            o.closed = {STDOUT_FILENO};
        if (k.errorFull) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, journal), 0);
            const int flags = fcntl(journal[1], F_GETFL);
            fcntl(journal[1], F_SETFL, flags | O_NONBLOCK);
            const std::string fill(4096, 'f');
            while (write(journal[1], fill.data(), fill.size()) > 0) {
            }
            fcntl(journal[1], F_SETFL, flags);
        } else {
            journal[1] = errorFile();
        }
        o.err = journal[1];
        Child c = start(o);
        send(c, "one\n\027A\n\027MISSING\n\027DIR\n\027SUB/C\n");
        EXPECT_TRUE(eventually([&] { return !exists(pend("SUB/C")) && sleeping(c.pid); }));
        EXPECT_EQ(rename(ACKLOG.c_str(), (ACKLOG + ".1").c_str()), 0);
        send(c, "two\n\027B\n");
        EXPECT_TRUE(eventually([&] { return exists(ACKLOG) && !exists(pend("B")); }));
        // The log's directory gone: its open anew fails, and is told.
        EXPECT_EQ(link(ACKLOG.c_str(), (OUTSIDE + "/kept.log").c_str()), 0);
        std::filesystem::remove_all(LOG_DIR);
        send(c, "three\n");
        EXPECT_TRUE(eventually(
            [&] { return readFile(OUTSIDE + "/kept.log").find("three") != std::string::npos; }));
        if (k.stopped) {
            // The stop goes to the run itself, strace's child.
            const std::string children = readFile("/proc/" + std::to_string(c.pid) + "/task/" +
                                                  std::to_string(c.pid) + "/children");
            EXPECT_EQ(kill(std::stoi(children), SIGTERM), 0) << children;
            EXPECT_EQ(exitCode(waitWithin(c, HARNESS_SECONDS)), 1000 + SIGTERM);
        } else {
            EXPECT_EQ(exitCode(finishWithin(c, HARNESS_SECONDS)), 0);
        }
        if (c.out >= 0)
            close(c.out);
        for (const int fd : journal)
            close(fd);
        std::set<std::string> made = callsMade(readFile(trace));
        EXPECT_FALSE(made.empty()) << k.label << ": no filter loaded";
        return made;
    }
};

TEST_F(EveryCall, AllowedIsMadeByARun)
{
    ASSERT_NO_FATAL_FAILURE(writeFile(ACKLOG, ""));
    Options o;
    o.bin = ROWS_DUMP;
    const Result dump = runSweep("", o);
    ASSERT_EQ(exitCode(dump.status), 0) << dump.err;
    const std::set<std::string> allowed = allowedCalls(dump.out);
    ASSERT_FALSE(allowed.empty()) << dump.out;
    std::set<std::string> made;
    for (const CallRun& k : CALL_RUNS) {
        ASSERT_NO_FATAL_FAILURE(makeTree());
        made.merge(run(k));
    }
    for (const KeptRow& kept : KEPT_ROWS)
        made.insert(kept.call);
    for (const KeptRow& kept : SANITIZED_ROWS) {
        if (SANITIZED)
            made.insert(kept.call);
    }
    for (const KeptRow& kept : I386_ROWS) {
        if (I386)
            made.insert(kept.call);
    }
    for (const ShownAs& shown : SHOWN_AS) {
        if (made.count(shown.shown) != 0)
            made.insert(shown.call);
    }
    std::string never;
    for (const std::string& call : allowed) {
        if (made.count(call) == 0)
            never += call + " ";
    }
    EXPECT_EQ(never, "") << "allowed, and called by no run";
}

}  // namespace
