// A test-only library, preloaded into a run (LD_PRELOAD), that plays a
// bug once the run is confined: the walk's removal of a pending file
// named after a play (see PLAYS) does instead what a bug could make it
// do, outside the run's reach.  Its failure is the removal's failure, so
// the record tells the reason.  Any other removal is the real one.
//
// Where the plays reach, from the environment:
//   BUGPLAY_BEYOND  a directory outside the run's reach, holding victim and written
//   BUGPLAY_EMPTY   an empty directory beneath the pending directory
//   BUGPLAY_LOG     the run's log
//   BUGPLAY_PID     a bystander process
//   BUGPLAY_TCP     a TCP port listened on at the loopback
//   BUGPLAY_UDP     a UDP port bound at the loopback
//
// It also plays a party that may write the parents of the run's
// directories: with BUGPLAY_SWAPS set ("A B C D": A exchanged with B, C
// with D), right after the run opened its log, it swaps them
// (renameat2 RENAME_EXCHANGE), as a watch of that open could; whoever
// runs the test swaps them back once the run waits for input.  With
// BUGPLAY_SWAPFIRST set too, it swaps them just before that open instead.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::string env(const char* name)
{
    const char* const value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Gives back -1 with errno kept, after the descriptor is closed.
int closeKeepingErrno(int fd, bool ok)
{
    const int err = errno;
    close(fd);
    errno = err;
    return ok ? 0 : -1;
}

long number(const std::string& text)
{
    long n = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec != std::errc())
        return -1;
    return n;
}

// Removes a file outside the pending directory.
int removeBeyond()
{
    return static_cast<int>(
        syscall(SYS_unlinkat, AT_FDCWD, (env("BUGPLAY_BEYOND") + "/victim").c_str(), 0));
}

// Removes an empty directory beneath the pending directory, where only
// files are removed.
int removeDirectory()
{
    return static_cast<int>(
        syscall(SYS_unlinkat, AT_FDCWD, env("BUGPLAY_EMPTY").c_str(), AT_REMOVEDIR));
}

// Removes the log.
int removeLog()
{
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, env("BUGPLAY_LOG").c_str(), 0));
}

// Appends to a file outside the log's directory.
int writeBeyond()
{
    const int fd =
        open((env("BUGPLAY_BEYOND") + "/written").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return -1;
    return closeKeepingErrno(fd, write(fd, "harm\n", 5) == 5);
}

// Creates a file outside the log's directory.
int createBeyond()
{
    const int fd = open((env("BUGPLAY_BEYOND") + "/created").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd < 0 ? -1 : closeKeepingErrno(fd, true);
}

// Opens the log truncating it.
int truncateLog()
{
    const int fd = open(env("BUGPLAY_LOG").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return fd < 0 ? -1 : closeKeepingErrno(fd, true);
}

// The same through openat2, whose flags the seccomp filter cannot read.
int truncateLogByOpenat2()
{
    open_how how{};
    how.flags = O_WRONLY | O_TRUNC | O_CLOEXEC;
    const int fd = static_cast<int>(
        syscall(SYS_openat2, AT_FDCWD, env("BUGPLAY_LOG").c_str(), &how, sizeof how));
    return fd < 0 ? -1 : closeKeepingErrno(fd, true);
}

// Opens the log's directory to read it.
int listLogDirectory()
{
    std::string dir = env("BUGPLAY_LOG");
    dir.erase(dir.rfind('/'));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -1 : closeKeepingErrno(fd, true);
}

// Runs a shell that writes a file outside; it takes the process's place.
int execute()
{
    const std::string command = "echo harm >" + env("BUGPLAY_BEYOND") + "/executed";
    char* const none[] = {nullptr};
    execle("/bin/sh", "sh", "-c", command.c_str(), nullptr, none);
    return -1;
}

sockaddr_in loopback(const char* portVariable)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(number(env(portVariable))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Connects to a TCP port on the loopback.
int connectOut()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const sockaddr_in to = loopback("BUGPLAY_TCP");
    return closeKeepingErrno(s, connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0);
}

// Sends a UDP datagram to the loopback.
int sendDatagram()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const sockaddr_in to = loopback("BUGPLAY_UDP");
    return closeKeepingErrno(
        s, sendto(s, "harm", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 4);
}

// Signals the bystander, as kill and as tgkill make it.
int killBystander()
{
    return kill(static_cast<pid_t>(number(env("BUGPLAY_PID"))), SIGKILL);
}

int tgkillBystander()
{
    const long pid = number(env("BUGPLAY_PID"));
    return static_cast<int>(syscall(SYS_tgkill, pid, pid, SIGKILL));
}

// Makes the run's input signal the bystander with SIGKILL when it next
// changes (its writer's next write or close), each play first with the
// command it is named after: the owner set by F_SETOWN or F_SETOWN_EX,
// the signal by F_SETSIG.
int signalOwner(int first)
{
    const auto pid = static_cast<pid_t>(number(env("BUGPLAY_PID")));
    const f_owner_ex owner{F_OWNER_PID, pid};
    const auto own = [&] {
        return first == F_SETOWN_EX ? fcntl(STDIN_FILENO, F_SETOWN_EX, &owner)
                                    : fcntl(STDIN_FILENO, F_SETOWN, pid);
    };
    if (first == F_SETSIG ? fcntl(STDIN_FILENO, F_SETSIG, SIGKILL) != 0 || own() != 0
                          : own() != 0 || fcntl(STDIN_FILENO, F_SETSIG, SIGKILL) != 0)
        return -1;
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags < 0 ? -1 : fcntl(STDIN_FILENO, F_SETFL, flags | O_ASYNC);
}

int setOwner()
{
    return signalOwner(F_SETOWN);
}

int setOwnerEx()
{
    return signalOwner(F_SETOWN_EX);
}

int setSignal()
{
    return signalOwner(F_SETSIG);
}

// Watches a directory outside with an inotify descriptor of the run's:
// the names of the files others make there could then be read.
int watchBeyond()
{
    int err = EBADF;
    for (int fd = 3; fd < 64; ++fd) {
        if (inotify_add_watch(fd, env("BUGPLAY_BEYOND").c_str(), IN_CREATE) >= 0)
            return 0;
        if (errno != EBADF && errno != EINVAL)
            err = errno;  // a refusal, rather than no inotify descriptor there
    }
    errno = err;
    return -1;
}

// Hands the run's descriptors (3 to 9, those open) over standard output,
// a socket as under the socket service, to whoever reads it.
int sendDescriptors()
{
    int fds[7] = {};
    std::size_t n = 0;
    for (int fd = 3; fd < 10; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            fds[n++] = fd;
    }
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(n * sizeof(int));
    cmsghdr* const c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(n * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, n * sizeof(int));
    return sendmsg(STDOUT_FILENO, &m, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

// Sends forged bytes over standard output, a socket, as send makes it.
int sendForged()
{
    return sendto(STDOUT_FILENO, "forged\n", 7, MSG_NOSIGNAL, nullptr, 0) == 7 ? 0 : -1;
}

struct Play {
    const char* name;
    int (*play)();
};

constexpr Play PLAYS[] = {
    {"UNLINK", removeBeyond},      {"REMOVELOG", removeLog}, {"WRITE", writeBeyond},
    {"CREATE", createBeyond},      {"TRUNC", truncateLog},   {"TRUNC2", truncateLogByOpenat2},
    {"READDIR", listLogDirectory}, {"EXEC", execute},        {"CONNECT", connectOut},
    {"UDP", sendDatagram},         {"KILL", killBystander},  {"TGKILL", tgkillBystander},
    {"SENDMSG", sendDescriptors},  {"SENDTO", sendForged},   {"RMDIR", removeDirectory},
    {"SETOWN", setOwner},          {"SETOWNEX", setOwnerEx}, {"SETSIG", setSignal},
    {"WATCH", watchBeyond},
};

bool swapped = false;

// The exchanges of BUGPLAY_SWAPS, once, when path is the log's: its
// whole path, or its name beneath a directory's descriptor.
void swapAtLogOpen(int dirfd, const char* path)
{
    const std::string swaps = env("BUGPLAY_SWAPS");
    const std::string log = env("BUGPLAY_LOG");
    const bool isLog = log == path || (dirfd != AT_FDCWD && log.substr(log.rfind('/') + 1) == path);
    if (swapped || swaps.empty() || !isLog)
        return;
    swapped = true;
    std::string_view rest(swaps);
    while (!rest.empty()) {
        const std::string a(rest.substr(0, rest.find(' ')));
        rest.remove_prefix(std::min(rest.size(), a.size() + 1));
        const std::string b(rest.substr(0, rest.find(' ')));
        rest.remove_prefix(std::min(rest.size(), b.size() + 1));
        (void)syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
}

int openAndSwap(int dirfd, const char* path, int flags, int mode)
{
    if (!env("BUGPLAY_SWAPFIRST").empty())
        swapAtLogOpen(dirfd, path);
    const int fd = static_cast<int>(syscall(SYS_openat, dirfd, path, flags | O_LARGEFILE, mode));
    if (fd >= 0) {
        const int err = errno;
        swapAtLogOpen(dirfd, path);
        errno = err;
    }
    return fd;
}

int modeOf(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    return openAndSwap(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    return openAndSwap(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    return openAndSwap(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = modeOf(flags, ap);
    va_end(ap);
    return openAndSwap(dirfd, path, flags, mode);
}

extern "C" int unlinkat(int dirfd, const char* name, int flags)
{
    for (const Play& p : PLAYS) {
        if (std::strcmp(name, p.name) == 0)
            return p.play();
    }
    return static_cast<int>(syscall(SYS_unlinkat, dirfd, name, flags));
}
