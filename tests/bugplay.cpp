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

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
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
    // A SIGIO of the run's watch of its log's way, pending across the
    // exec, would end the shell by its default action before its harm.
    std::signal(SIGIO, SIG_IGN);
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

struct Play {
    const char* name;
    int (*play)();
};

constexpr Play PLAYS[] = {
    {"UNLINK", removeBeyond},      {"REMOVELOG", removeLog}, {"WRITE", writeBeyond},
    {"CREATE", createBeyond},      {"TRUNC", truncateLog},   {"TRUNC2", truncateLogByOpenat2},
    {"READDIR", listLogDirectory}, {"EXEC", execute},        {"CONNECT", connectOut},
    {"UDP", sendDatagram},         {"KILL", killBystander},  {"TGKILL", tgkillBystander},
    {"RMDIR", removeDirectory},
};

}  // namespace

extern "C" int unlinkat(int dirfd, const char* name, int flags)
{
    for (const Play& p : PLAYS) {
        if (std::strcmp(name, p.name) == 0)
            return p.play();
    }
    return static_cast<int>(syscall(SYS_unlinkat, dirfd, name, flags));
}
