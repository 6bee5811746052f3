#include "logfile.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int APPEND = O_WRONLY | O_APPEND | O_CLOEXEC;

// One open, resumed when a signal other than a stop interrupts it (a
// FIFO without a reader blocks in it).
int openOnce(const char* path, int flags, const volatile std::sig_atomic_t* stop)
{
    for (;;) {
        const int fd = open(path, flags, 0666);
        if (fd >= 0 || errno != EINTR || stopAsked(stop))
            return fd;
    }
}

// Opens path as fopen(..., "a") would, and tells whether the file was
// created by this open: its directory entry then still has to reach the
// disk before a durable build may count on it.
int openAppend(const char* path, bool* created, const volatile std::sig_atomic_t* stop)
{
    *created = false;
    int fd = openOnce(path, APPEND, stop);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = openOnce(path, APPEND | O_CREAT | O_EXCL, stop);
    if (fd >= 0 || errno != EEXIST) {
        *created = fd >= 0;
        return fd;
    }
    // Made by someone else meanwhile, or a link to a missing file, which
    // O_EXCL refuses: whether this open creates it cannot be told.
    fd = openOnce(path, APPEND | O_CREAT, stop);
    *created = fd >= 0;
    return fd;
}

// Takes fd as the log's descriptor and notes what it is.
void adopt(LogFile& log, int fd, bool created)
{
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    log.out.fd = fd;
    log.regular = known && S_ISREG(st.st_mode);
    log.smallWrites = known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    log.dev = st.st_dev;
    log.ino = st.st_ino;
    log.dirUnsynced = log.dirUnsynced || created;
}

// Whether the path still names the file that is open.  A path that
// cannot be looked up names no file, so a removed log is opened anew.
bool pathNamesOpenFile(const LogFile& log)
{
    struct stat st {};
    return stat(log.path, &st) == 0 && st.st_dev == log.dev && st.st_ino == log.ino;
}

// Puts the log's directory entry on stable storage (fsync of the
// directory), so that a file this run created survives a power cut.
bool syncDirectory(const LogFile& log)
{
    const std::string_view path = log.path;
    const auto slash = path.rfind('/');
    const std::string dir(slash == 0 ? std::string_view("/") : path.substr(0, slash));
    const int fd = aboveStdio(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    return close(fd) == 0 && synced;
}

// A failed sync or close of the log: the bytes written may be lost.
// Told once per run, as both often fail for one cause (EIO).
void noteDamage(LogFile& log, int err)
{
    if (!log.damaged)
        warn(log.path, std::strerror(err));
    log.damaged = true;
}

}  // namespace

int openLog(LogFile& log, const char* path, const volatile std::sig_atomic_t* stop)
{
    log.path = path;
    log.out.stop = stop;
    bool created = false;
    const int fd = aboveStdio(openAppend(path, &created, stop));
    if (fd >= 0)
        adopt(log, fd, created);
    return fd;
}

bool followLog(LogFile& log)
{
    // A descriptor handed over without a path has nothing to follow.
    if (!log.regular || *log.path == '\0' || pathNamesOpenFile(log))
        return false;
    bool created = false;
    const int fd = aboveStdio(openAppend(log.path, &created, log.out.stop));
    if (fd < 0) {
        if (!log.reopenWarned && !stopAsked(log.out.stop))
            warn(log.path, std::strerror(errno));
        log.reopenWarned = true;
        return false;
    }
    // What the old file was promised goes there, the rest to the new one.
    // A durable build syncs it: the next removal's record goes to the new
    // file, and everything written before that record must be on disk.
    flush(log.out);
    if (log.durable && log.regular && fdatasync(log.out.fd) != 0)
        noteDamage(log, errno);
    if (close(log.out.fd) != 0)
        noteDamage(log, errno);
    adopt(log, fd, created);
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
    // back after a power cut; the directory entry of a new file is not.
    if (fdatasync(log.out.fd) != 0 || (log.dirUnsynced && !syncDirectory(log))) {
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
