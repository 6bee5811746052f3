// The children the tests run: the program that ships, built with the
// sandbox's paths, started as a separate process end to end, fed, waited
// for within a bound, and looked at through /proc while it runs.
#pragma once

#include "logs.hpp"
#include "others.hpp"
#include "readall.hpp"
#include "tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sandbox {

// For a run under strace: the sanitizers' leak check cannot run under
// ptrace, and ends such a run with status 1.
const std::string LEAK_CHECK_OFF = "ASAN_OPTIONS=detect_leaks=0";
// Generous: a run that works ends within a second or two; this only keeps
// a fault from stalling the suite.
constexpr int HARNESS_SECONDS = 20;
constexpr const char* STRACE = "/usr/bin/strace";

struct Options {
    int in = -1;              // descriptor for standard input; -1: a pipe kept by the caller
    int out = -1;             // descriptor for standard output; -1: a pipe kept by the caller
    int err = -1;             // descriptor for standard error; -1: this process's own
    std::vector<int> closed;  // standard descriptors the child starts without
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value, added to this process's own
    bool unprivileged = false;     // as the other user (others.hpp), from its copies
    std::vector<std::string> via;  // a command that runs the binary, as prlimit does
    std::string bin = SANDBOX_BIN;
};

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input, when a pipe
    int out = -1;  // read end of its standard output, when a pipe
    std::time_t started = 0;
};

inline Child start(const Options& o)
{
    Child c;
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (o.in < 0 && pipe2(inPipe, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    if (o.out < 0 && pipe2(outPipe, O_CLOEXEC) != 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o.in >= 0 ? o.in : inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o.out >= 0 ? o.out : outPipe[1], 1);
    if (o.err >= 0)
        posix_spawn_file_actions_adddup2(&fa, o.err, 2);
    for (const int fd : o.closed)
        posix_spawn_file_actions_addclose(&fa, fd);

    std::vector<std::string> argv;
    if (o.unprivileged)
        argv = asOtherUser();
    argv.insert(argv.end(), o.via.begin(), o.via.end());
    argv.emplace_back(o.unprivileged ? forOtherUser(o.bin) : o.bin);
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<char*> av;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envs(o.env);
    std::vector<char*> ev;
    for (auto& e : envs)
        ev.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e)
        ev.push_back(*e);
    ev.push_back(nullptr);

    c.started = std::time(nullptr);
    const int rc = posix_spawn(&c.pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        ADD_FAILURE() << "spawn: " << std::strerror(rc);
    if (o.in < 0) {
        close(inPipe[0]);
        c.in = inPipe[1];
    }
    if (o.out < 0) {
        close(outPipe[1]);
        c.out = outPipe[0];
    }
    return c;
}

// Closes the child's input, if a pipe, and gives back its wait status.
inline int finish(Child& c)
{
    if (c.in >= 0)
        close(c.in);
    c.in = -1;
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits at most seconds for the child to end and gives back its wait
// status; a child still running then is killed, and the status is -1.
// Its input, if a pipe, stays open: an end of input must not race a signal.
// meanwhile, if given, is done every few milliseconds until the child ends.
inline int waitWithin(const Child& c, int seconds, const std::function<void()>& meanwhile = {})
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(c.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            return -1;
        }
        if (meanwhile)
            meanwhile();
        std::this_thread::sleep_for(std::chrono::milliseconds(meanwhile ? 3 : 5));
    }
    return status;
}

// Closes the child's input, if a pipe, and waits as waitWithin does.
inline int finishWithin(Child& c, int seconds)
{
    if (c.in >= 0)
        close(c.in);
    c.in = -1;
    return waitWithin(c, seconds);
}

// A child that ended too early fails the test instead of ending it by
// SIGPIPE: the signal is held back for the write and taken back after.
inline void send(const Child& c, std::string_view data)
{
    sigset_t pipeSignal;
    sigset_t old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    const ssize_t n = write(c.in, data.data(), data.size());
    const int err = errno;
    if (n < 0 && err == EPIPE) {
        const timespec now{};
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << std::strerror(err);
}

// Reads the child's standard output into got until it holds want, for at
// most ten seconds.
inline bool readUntil(const Child& c, std::string& got, std::string_view want)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find(want) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd p{c.out, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[4096];
            const ssize_t n = read(c.out, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    return true;
}

inline bool eventually(const std::function<bool()>& ok)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether process pid is asleep in a system call (state S): with every
// other descriptor of the test ready, it then waits for the one that is not.
inline bool sleeping(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The value of the field of /proc/PID/status named field ("SigPnd"), or
// "" when it has none.
inline std::string statusField(pid_t pid, std::string_view field)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "\n" + std::string(field) + ":\t";
    const auto at = status.find(key);
    if (at == std::string::npos)
        return "";
    const auto from = at + key.size();
    return status.substr(from, status.find('\n', from) - from);
}

// Whether process pid sleeps in the kernel function named by one of names
// (in part: the names vary with the kernel's version), such as pipe_write
// in a write to a full pipe or FIFO, or wait_for_partner in the open of a
// FIFO that nobody reads.  A kernel that keeps the function to itself
// (wchan reads 0) tells the sleep alone.
inline bool blockedIn(pid_t pid, std::initializer_list<std::string_view> names)
{
    const std::string wchan = readFile("/proc/" + std::to_string(pid) + "/wchan");
    if (wchan == "0" || wchan.empty())
        return sleeping(pid);
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return wchan.find(name) != std::string::npos;
    });
}

// strace with options of its own, before the command it is to run.
inline std::vector<std::string> straceWith(const std::vector<std::string>& options)
{
    std::vector<std::string> via = {STRACE, "-qq"};
    via.insert(via.end(), options.begin(), options.end());
    via.emplace_back("--");
    return via;
}

// The program run under strace with these options, the sanitizers' leak
// check off: it cannot run under ptrace, and ends such a run with status 1.
inline void underStrace(Options& o, const std::vector<std::string>& options)
{
    o.via = straceWith(options);
    o.env.push_back(LEAK_CHECK_OFF);
}

// The bytes waiting in a pipe or FIFO, seen from either end.
inline int bytesIn(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Whether process pid has path open (the log, once its open returned).
inline bool holdsOpen(pid_t pid, const std::string& path)
{
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(dir, ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec) == path)
            return true;
    }
    return false;
}

// One marker line for each name.
inline std::string markersFor(const std::vector<std::string>& names)
{
    std::string input;
    for (const auto& name : names)
        input += "\x17" + name + "\n";
    return input;
}

// A whole run over a given input, with the log's stamps replaced by STAMP
// once they are checked to be the start-up time of the run.
struct Result {
    int status = 0;
    std::string out;
    std::string log;
    std::string err;  // standard error, when runSweep was given none
};

// The log so far, its stamps checked against the start of c's run.
inline std::string logOf(const Child& c)
{
    return withStampsNamed(readFile(ACKLOG), c.started, std::time(nullptr));
}

// A file of the tree that takes a run's standard error.
inline int errorFile()
{
    return open((IO_DIR + "/stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// What a finished run said on standard error, into the file errorFile
// gave.
inline std::string errorsIn(int err)
{
    lseek(err, 0, SEEK_SET);
    return readRest(err);
}

inline Result runSweep(std::string_view input, Options o = {})
{
    const std::string outPath = IO_DIR + "/stdout";
    const int in = inputFile(input);
    const int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = o.err < 0 ? errorFile() : -1;
    o.in = in;
    o.out = out;
    if (err >= 0)
        o.err = err;
    Child c = start(o);
    Result r;
    r.status = finish(c);
    lseek(out, 0, SEEK_SET);
    r.out = readRest(out);
    if (err >= 0) {
        r.err = errorsIn(err);
        close(err);
    }
    close(in);
    close(out);
    r.log = logOf(c);
    return r;
}

// The exit status, 1000 + the signal that ended the child, or -1 for a
// child that finishWithin had to kill.
inline int exitCode(int status)
{
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace sandbox
