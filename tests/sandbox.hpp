// The tree that the sandbox build of ackSweep works in, and ways to run
// that build as a separate process.
#pragma once

#include "cases.hpp"
#include "readall.hpp"
#include "records.hpp"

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
#include <map>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sandbox {

const std::string ROOT = SANDBOX_ROOT;
const std::string LOG_DIR = ROOT + "/logs";
const std::string ACKLOG = LOG_DIR + "/vesk_ack.log";
const std::string PENDDIR = ROOT + "/pend";
const std::string OUTSIDE = ROOT + "/outside";  // beside the pending directory
const std::string IO_DIR = ROOT + "/io";
// For a run under strace: the sanitizers' leak check cannot run under
// ptrace, and ends such a run with status 1.
const std::string LEAK_CHECK_OFF = "ASAN_OPTIONS=detect_leaks=0";
// Generous: a run that works ends within a second or two; this only keeps
// a fault from stalling the suite.
constexpr int HARNESS_SECONDS = 20;
constexpr std::size_t KIB = 1024;
// A chunk of the longest length: a longer line goes on in the next one.
const std::string LONG_2047(2047, 'x');
constexpr const char* STRACE = "/usr/bin/strace";
// A copy of the program inside the tree, for runs as another user: the
// build tree itself may lie where that user cannot reach.
const std::string OTHERS_BIN = ROOT + "/bin/ackSweep";

inline void removeTree(const std::string& path)
{
    std::error_code ec;
    // Directories a test made unwritable must not keep their entries.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            chmod(it->path().c_str(), 0755);
    }
    chmod(path.c_str(), 0755);
    std::filesystem::remove_all(path, ec);
}

inline void makeTree()
{
    // The tree lies in a shared directory: never empty what another user
    // put at its name.
    struct stat st {};
    if (lstat(ROOT.c_str(), &st) == 0) {
        ASSERT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            << ROOT << " exists and is not a directory of this user's";
    }
    removeTree(ROOT);
    // chmod too, so that the umask cannot keep other users out.
    for (const auto& dir : {ROOT, LOG_DIR, PENDDIR, OUTSIDE, IO_DIR})
        ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 && chmod(dir.c_str(), 0755) == 0)
            << dir << ": " << std::strerror(errno);
}

// A test in a fresh tree, removed again when the test passes (kept to
// look at when it fails).
class TreeTest : public testing::Test {
protected:
    void SetUp() override { makeTree(); }
    void TearDown() override
    {
        if (!HasFailure())
            removeTree(ROOT);
    }
};

inline void writeFile(const std::string& path, std::string_view data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    const int err = errno;
    const bool closed = fd >= 0 && close(fd) == 0;
    ASSERT_TRUE(written && closed) << path << ": " << std::strerror(err);
}

inline std::string readFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        return "<not a regular file>";
    }
    std::string all = readRest(fd);
    close(fd);
    return all;
}

// A pending file.
inline void touch(const std::string& path)
{
    writeFile(path, "pending\n");
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The stamp ackSweep would give a run started at t, in this process's zone.
inline std::string stampAt(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &local);
    return buf;
}

// Puts OTHERS_BIN in place, readable and executable by everyone.
inline void copyProgramForOthers()
{
    const std::string dir = ROOT + "/bin";
    ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 && chmod(dir.c_str(), 0755) == 0)
        << dir << ": " << std::strerror(errno);
    std::error_code ec;
    std::filesystem::copy_file(SANDBOX_BIN, OTHERS_BIN, ec);
    ASSERT_FALSE(ec) << OTHERS_BIN << ": " << ec.message();
    ASSERT_EQ(chmod(OTHERS_BIN.c_str(), 0755), 0) << std::strerror(errno);
}

// Whether a user other than root could reach path: every directory above
// it searchable by others, and its file system not mounted noexec.
inline bool reachableByOthers(std::string path, std::string* why)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
        *why = path + " lies on a file system mounted noexec";
        return false;
    }
    while (path.size() > 1) {
        path = std::filesystem::path(path).parent_path().string();
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            *why = path + " is not searchable by other users";
            return false;
        }
    }
    return true;
}

// Makes ready the runs as uid 65534 that Options.unprivileged asks for
// when run by root; why tells what keeps that user out, if anything.
inline void prepareForOthers(std::string* why)
{
    if (geteuid() != 0)
        return;
    ASSERT_NO_FATAL_FAILURE(copyProgramForOthers());
    if (!reachableByOthers(OTHERS_BIN, why))
        *why = "needs the sandbox reachable by uid 65534 (see ACKSWEEP_TEST_TMPDIR): " + *why;
}

struct Options {
    int in = -1;              // descriptor for standard input; -1: a pipe kept by the caller
    int out = -1;             // descriptor for standard output; -1: a pipe kept by the caller
    int err = -1;             // descriptor for standard error; -1: this process's own
    std::vector<int> closed;  // standard descriptors the child starts without
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value, added to this process's own
    bool unprivileged = false;     // as uid/gid 65534 when run by root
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
    if (o.unprivileged && geteuid() == 0)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), o.via.begin(), o.via.end());
    argv.emplace_back(o.unprivileged && geteuid() == 0 ? OTHERS_BIN : o.bin);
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

// A FIFO at the log's path and its read end, opened without waiting for
// a writer and then made blocking; -1 on failure.
inline int fifoLog()
{
    if (mkfifo(ACKLOG.c_str(), 0644) != 0)
        return -1;
    const int reader = open(ACKLOG.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0)
        fcntl(reader, F_SETFL, 0);
    return reader;
}

// Everything a FIFO or pipe holds now, without waiting.
inline std::string takeAll(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string all = readRest(fd);
    fcntl(fd, F_SETFL, flags);
    return all;
}

// A whole run over a given input, with the log's stamps replaced by STAMP
// once they are checked to be the start-up time of the run.
struct Result {
    int status = 0;
    std::string out;
    std::string log;
    std::string err;  // standard error, when runSweep was given none
};

inline std::string withStampsNamed(std::string log, std::time_t from, std::time_t to)
{
    for (std::time_t t = from; t <= to; ++t) {
        const std::string stamp = stampAt(t);
        std::string named;
        std::size_t pos = 0;
        for (auto at = log.find(stamp); at != std::string::npos; at = log.find(stamp, pos)) {
            named.append(log, pos, at - pos).append("STAMP");
            pos = at + stamp.size();
        }
        log = named.append(log, pos);
    }
    return log;
}

// The log so far, its stamps checked against the start of c's run.
inline std::string logOf(const Child& c)
{
    return withStampsNamed(readFile(ACKLOG), c.started, std::time(nullptr));
}

// A file of the given bytes, opened for reading, as a child's input.
inline int inputFile(std::string_view data)
{
    const std::string path = IO_DIR + "/stdin";
    writeFile(path, data);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// One marker line for each name.
inline std::string markersFor(const std::vector<std::string>& names)
{
    std::string input;
    for (const auto& name : names)
        input += "\x17" + name + "\n";
    return input;
}

inline Result runSweep(std::string_view input, Options o = {})
{
    const std::string outPath = IO_DIR + "/stdout";
    const std::string errPath = IO_DIR + "/stderr";
    const int in = inputFile(input);
    const int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        o.err < 0 ? open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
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
        lseek(err, 0, SEEK_SET);
        r.err = readRest(err);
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

// A log that several instances wrote at once, split back into each one's
// own: every instance's lines and names begin with a letter of its own
// (of writers), found first in a line, after the ETB of a marker, or
// after the pending directory in a record.  Stamps are to be named
// STAMP already.  The split stops at the first line that belongs to no
// writer, whose position it gives back in torn; npos when there is none.
struct Split {
    std::map<char, std::string> logs;
    std::size_t torn = std::string::npos;
};

inline Split splitByWriter(std::string_view log, std::string_view writers)
{
    const std::string dir = PENDDIR + "/";
    Split split;
    for (std::size_t pos = 0; pos < log.size();) {
        const std::size_t end = std::min(log.find('\n', pos), log.size() - 1) + 1;
        const std::string_view line = log.substr(pos, end - pos);
        std::size_t at = 0;
        if (line[0] == '\x17')
            at = 1;
        else if (line.substr(0, 6) == "STAMP " && line.find(dir) != std::string_view::npos)
            at = line.find(dir) + dir.size();
        if (at >= line.size() || writers.find(line[at]) == std::string_view::npos) {
            split.torn = pos;
            return split;
        }
        split.logs[line[at]].append(line);
        pos = end;
    }
    return split;
}

inline std::string pend(const std::string& name)
{
    return PENDDIR + "/" + name;
}

inline std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

inline void touchAll(const std::vector<std::string>& names)
{
    for (const auto& name : names)
        writeFile(pend(name), "pending\n");
}

// The named files that are gone but whose located record is not in log.
inline std::vector<std::string> goneWithoutRecord(const std::vector<std::string>& names,
                                                  const std::string& log)
{
    std::set<std::string_view> records;
    for (std::size_t pos = 0, end = 0; (end = log.find('\n', pos)) != std::string::npos;
         pos = end + 1)
        records.insert(std::string_view(log).substr(pos, end + 1 - pos));
    std::vector<std::string> lost;
    for (const auto& name : names) {
        if (!exists(pend(name)) && records.count(located(pend(name))) == 0)
            lost.push_back(name);
    }
    return lost;
}

// The log of a run over markersFor(names), all of them for existing
// files, that a stop ended after the first settled of them: every marker
// line, but the located records of those first ones only.
inline std::string logSettlingFirst(const std::vector<std::string>& names, std::size_t settled)
{
    std::string log;
    for (std::size_t i = 0; i < names.size(); ++i)
        log += "\x17" + names[i] + "\n" + (i < settled ? located(pend(names[i])) : "");
    return log;
}

inline std::size_t countOf(const std::string& text, const std::string& word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

}  // namespace sandbox
