#include "logfile.hpp"

#include "logpath.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int APPEND = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Opens path as fopen(..., "a") would, created if missing.  An open that
// a signal other than a stop interrupts is resumed (a FIFO without a
// reader blocks in it).
int openAppend(const char* path, const volatile std::sig_atomic_t* stop)
{
    for (;;) {
        const int fd = aboveStdio(open(path, APPEND, 0666));
        if (fd >= 0 || errno != EINTR || stopAsked(stop))
            return fd;
    }
}

// Takes fd as the log's descriptor and notes what it is.  Whoever made
// the file, its directory entry may not be on stable storage yet.  A
// FIFO or socket that took the path of a file log takes small writes
// from now on.
void adopt(LogFile& log, int fd)
{
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    log.out.fd = fd;
    log.regular = known && S_ISREG(st.st_mode);
    log.smallWrites = known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    log.dev = st.st_dev;
    log.ino = st.st_ino;
    log.dirUnsynced = true;
    if (log.smallWrites)
        log.out.cap = std::min<std::size_t>(log.out.cap, PIPE_BUF);
}

// Whether the path still names the file that is open.  A path that
// cannot be looked up names no file, so a removed log is opened anew.
bool pathNamesOpenFile(const LogFile& log)
{
    struct stat st {};
    return stat(log.path, &st) == 0 && st.st_dev == log.dev && st.st_ino == log.ino;
}

// Whether the open file still has a name, under which its bytes can be
// read: a file renamed away has, a removed one has not.
bool openFileHasName(const LogFile& log)
{
    struct stat st {};
    return fstat(log.out.fd, &st) == 0 && st.st_nlink > 0;
}

// All of path before its last slash ("/" for a file at the root).
std::string directoryOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// Where the open log file lies now, as the kernel tells it; empty where
// /proc is not mounted.
std::string openFilePath(const LogFile& log)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", log.out.fd);
    char buf[PATH_MAX];
    const ssize_t n = readlink(link, buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/')
        return {buf, static_cast<std::size_t>(n)};
    return "";
}

// Puts a directory's entries on stable storage (fsync of the directory):
// 0 or the error number.
int syncDirectory(const char* dir)
{
    const int fd = aboveStdio(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return errno;
    const int err = fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && err == 0)
        return errno;
    return err;
}

// A failed sync or close of the log: the bytes written may be lost.
// Told once per run, as both often fail for one cause (EIO).
void noteDamage(LogFile& log, int err)
{
    if (!log.damaged)
        warn(log.path, std::strerror(err));
    log.damaged = true;
}

// The syncs of one walk: the directory synced last (the file's, when the
// walk reached one) and the first failure.
struct WalkSyncs {
    std::string last;
    int err = 0;
};

int syncOnTheWay(const char* dir, void* ctx)
{
    auto& s = *static_cast<WalkSyncs*>(ctx);
    s.last = dir;
    s.err = syncDirectory(dir);
    return s.err;
}

// Syncs every directory that holds an entry on the way from the log's
// path to its file (each link's, a chain's middle ones and a directory
// on the way that is a link among them, and the file's): after a power
// cut the path still leads to the records.  When the path no longer
// names the file opened (renamed away since), the records are in that
// file: the directory where the kernel says it lies now is synced too,
// a failed look-up on the way is not a failed sync, and the next
// write-out follows the path, its open synced in turn.
bool syncDirectories(const LogFile& log)
{
    WalkSyncs s;
    const int walked = visitLogDirectories(log.path, syncOnTheWay, &s);
    int err = s.err != 0 ? s.err : walked;
    if (s.err == 0 && !pathNamesOpenFile(log)) {
        // Without /proc the path is all there is to go by.
        if (const std::string file = openFilePath(log); !file.empty()) {
            const std::string dir = directoryOf(file);
            err = dir == s.last ? 0 : syncDirectory(dir.c_str());
        }
    }
    errno = err;
    return err == 0;
}

}  // namespace

int openLog(LogFile& log, const char* path, const volatile std::sig_atomic_t* stop)
{
    log.path = path;
    log.out.stop = stop;
    log.out.follows = &log;
    const int fd = openAppend(path, stop);
    if (fd >= 0)
        adopt(log, fd);
    return fd;
}

bool followLog(LogFile& log)
{
    // A descriptor handed over without a path has nothing to follow.
    if (!log.regular || *log.path == '\0' || pathNamesOpenFile(log))
        return true;
    const int fd = openAppend(log.path, log.out.stop);
    if (fd < 0) {
        const int err = errno;
        if (!log.reopenWarned && !stopAsked(log.out.stop))
            warn(log.path, std::strerror(err));
        log.reopenWarned = true;
        if (openFileHasName(log))
            return true;
        // Nobody could read what went into it: the write-out is lost, and
        // has been told with the failed open.
        log.lossWarned = true;
        errno = err;
        return false;
    }
    // A durable build syncs the old file before it lets it go, so that
    // nothing written there can be lost behind records that follow in the
    // new one.
    if (log.durable && fdatasync(log.out.fd) != 0)
        noteDamage(log, errno);
    if (close(log.out.fd) != 0)
        noteDamage(log, errno);
    adopt(log, fd);
    return true;
}

bool commitLog(LogFile& log, std::uint64_t lostBefore)
{
    if (!flush(log.out) || log.out.lost != lostBefore)
        return false;
    // A FIFO's or a socket's reader keeps the records: only a file syncs.
    if (!log.durable || !log.regular)
        return true;
    // fdatasync covers the file's size too, so appended records are read
    // back after a power cut; the directory entries after an open are not.
    if (fdatasync(log.out.fd) != 0 || (log.dirUnsynced && !syncDirectories(log))) {
        noteDamage(log, errno);
        return false;
    }
    log.dirUnsynced = false;
    return true;
}

void warnLogLoss(LogFile& log)
{
    if (log.lossWarned || log.out.err == 0)
        return;
    log.lossWarned = true;
    warn(log.path, std::strerror(log.out.err));
}

bool closeLog(LogFile& log)
{
    flush(log.out);
    warnLogLoss(log);
    const bool closed = close(log.out.fd) == 0;
    if (!closed)
        noteDamage(log, errno);
    if (log.out.lost > 0) {
        char num[24];
        const auto end = std::to_chars(num, num + sizeof num, log.out.lost).ptr;
        warn(log.path, std::string(num, end) + " bytes lost");
    }
    return closed && !log.damaged && log.out.lost == 0;
}

int aboveStdio(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = errno;
    (void)close(fd);  // a fresh descriptor that nothing has written through
    errno = err;
    return high;
}
