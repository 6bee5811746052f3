#include "logfile.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int APPEND = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Opens path as fopen(..., "a") would, created if missing.  An open that
// a signal other than a stop interrupts is resumed.  Only the open at
// start waits for a FIFO's reader: an open anew must not hold the run up,
// so it fails at once (ENXIO) when the FIFO has none.
int openAppend(const char* path, bool waits, const volatile std::sig_atomic_t* stop)
{
    for (;;) {
        const int fd = aboveStdio(open(path, APPEND | (waits ? 0 : O_NONBLOCK), 0666));
        if (fd >= 0 && !waits)
            // Written as the log opened at start is; should this fail, a
            // write refused for now is waited for all the same.
            (void)fcntl(fd, F_SETFL, O_APPEND);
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

// What changes where a look-up of the path reads a name: an entry made,
// removed or renamed, a directory's rights, the directory itself moved.
constexpr std::uint32_t WAYCHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// As the kernel allows in one look-up.
constexpr int MAXHOPS = 40;

// Watches dir; false when it exists and cannot be watched.
bool watchDirectory(int watch, const char* dir)
{
    return inotify_add_watch(watch, *dir == '\0' ? "/" : dir, WAYCHANGES) >= 0 || errno == ENOENT ||
           errno == ENOTDIR;
}

// Watches every directory in which the look-up of path reads a name: each
// directory on its way, and on the way of every link met there, as the
// kernel resolves it one name at a time.  A directory not there yet is
// not watched: the one above it, where it would be made, is.  False when
// a directory that is there cannot be watched, or the way is too long to
// follow.  Made without allocating: it runs before every write-out after
// a change.
bool watchWay(int watch, const char* path)
{
    char done[PATH_MAX];  // the way resolved so far, without links
    char rest[PATH_MAX];  // what is left to look up
    std::size_t doneLen = 0;
    if (*path != '/')
        done[doneLen++] = '.';
    done[doneLen] = '\0';
    std::size_t restLen = std::strlen(path);
    if (restLen >= sizeof rest)
        return false;
    std::memcpy(rest, path, restLen + 1);
    int hops = 0;
    for (;;) {
        const std::size_t start = std::strspn(rest, "/");
        if (start == restLen)
            return true;
        const std::size_t end = start + std::strcspn(rest + start, "/");
        const std::string_view part(rest + start, end - start);
        if (!watchDirectory(watch, done))
            return false;
        if (part != ".") {
            if (doneLen + 1 + part.size() >= sizeof done)
                return false;
            done[doneLen] = '/';
            std::memcpy(done + doneLen + 1, part.data(), part.size());
            done[doneLen + 1 + part.size()] = '\0';
        }
        char target[PATH_MAX];
        const ssize_t n = part == "." || part == ".." ? -1 : readlink(done, target, sizeof target);
        if (n >= static_cast<ssize_t>(sizeof target))
            return false;
        if (n > 0 && ++hops <= MAXHOPS) {
            // The link's target takes its place in what is left.
            const auto len = static_cast<std::size_t>(n);
            if (len + 1 + restLen - end >= sizeof rest)
                return false;
            std::memmove(rest + len + 1, rest + end, restLen - end + 1);
            std::memcpy(rest, target, len);
            rest[len] = '/';
            restLen = len + 1 + restLen - end;
            doneLen = target[0] == '/' ? 0 : doneLen;
            done[doneLen] = '\0';
            continue;
        }
        if (part != ".")
            doneLen += 1 + part.size();
        std::memmove(rest, rest + end, restLen - end + 1);
        restLen -= end;
    }
}

// Whether the path may have come to name another file since it was last
// looked up: always, unless its way is watched and nothing changed there.
bool pathMayHaveChanged(const LogFile& log)
{
    return log.watch < 0 || *log.pathChanged != 0;
}

// Takes what the watch tells before the path is looked up: a change from
// now on sets the flag again.  The way is watched anew, as a change may
// have made it pass through other directories; a way that can no longer
// be watched is looked up before every write-out from now on.
void rewatch(LogFile& log)
{
    if (log.watch < 0)
        return;
    *log.pathChanged = 0;
    alignas(inotify_event) char events[4096];
    while (read(log.watch, events, sizeof events) > 0) {
    }
    if (!watchWay(log.watch, log.path)) {
        (void)close(log.watch);  // holds no data
        log.watch = -1;
    }
}

// The next write-out looks the path up again (an open anew that failed
// is tried again there).
void lookUpAgain(LogFile& log)
{
    if (log.pathChanged != nullptr)
        *log.pathChanged = 1;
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

// Where the open log file lies, as the kernel tells it; where /proc is
// not mounted, where the path leads now.  Empty, with errno set, when
// neither can be told.
std::string openFilePath(const LogFile& log)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", log.out.fd);
    char buf[PATH_MAX];
    const ssize_t n = readlink(link, buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/')
        return {buf, static_cast<std::size_t>(n)};
    return realpath(log.path, buf) != nullptr ? buf : "";
}

// Puts a directory's entries on stable storage (fsync of the directory).
bool syncDirectory(const std::string& dir)
{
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

// Syncs the directory that holds the open file and, when the log's path
// is a link to it from elsewhere, the link's directory too: after a power
// cut both entries lead to the records.
bool syncDirectories(const LogFile& log)
{
    const std::string file = openFilePath(log);
    if (file.empty())
        return false;
    const std::string fileDir = directoryOf(file);
    const std::string pathDir = directoryOf(log.path);
    return syncDirectory(fileDir) && (pathDir == fileDir || syncDirectory(pathDir));
}

// Puts what was written on stable storage in a durable build, and the
// log's directories after an open.  A FIFO's or a socket's reader keeps
// the records: only a file syncs.
bool syncRecord(LogFile& log)
{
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

}  // namespace

int openLog(LogFile& log, const char* path, const volatile std::sig_atomic_t* stop)
{
    log.path = path;
    log.out.stop = stop;
    log.out.follows = &log;
    const int fd = openAppend(path, true, stop);
    if (fd >= 0)
        adopt(log, fd);
    return fd;
}

void watchLogPath(LogFile& log, volatile std::sig_atomic_t* changed)
{
    if (!log.regular || *log.path == '\0')
        return;
    const int watch = aboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch < 0)
        return;
    log.pathChanged = changed;
    *changed = 1;  // the first write-out looks the path up
    // Each event queued sends SIGIO to this process.
    if (fcntl(watch, F_SETOWN, getpid()) != 0 || fcntl(watch, F_SETFL, O_NONBLOCK | O_ASYNC) != 0 ||
        !watchWay(watch, log.path)) {
        (void)close(watch);  // holds no data
        return;
    }
    log.watch = watch;
}

bool followLog(LogFile& log)
{
    // A descriptor handed over without a path has nothing to follow.
    if (!log.regular || *log.path == '\0' || !pathMayHaveChanged(log))
        return true;
    rewatch(log);
    if (pathNamesOpenFile(log))
        return true;
    const int fd = openAppend(log.path, false, log.out.stop);
    if (fd < 0) {
        const int err = errno;
        lookUpAgain(log);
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
    // The bytes of the write-out that holds the record stay in the buffer
    // after it, to be written out again.
    const std::size_t held = log.out.used;
    for (;;) {
        if (!flush(log.out) || log.out.lost != lostBefore || !syncRecord(log))
            return false;
        // Unless the way changed since the path was looked up for this
        // write-out, the path names the file: it has a name.
        struct stat st {};
        if (!log.regular || *log.path == '\0' || !pathMayHaveChanged(log))
            return true;
        if (fstat(log.out.fd, &st) != 0) {
            noteDamage(log, errno);
            return false;
        }
        if (st.st_nlink > 0 && S_ISREG(st.st_mode))
            return true;
        // The file lost its name after the look-up of the path, and nobody
        // could read the record in it: it goes out again, into the file
        // the path names now, or is lost when there is none.
        log.out.used = held;
    }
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
    if (log.watch >= 0)
        (void)close(log.watch);  // holds no data
    log.watch = -1;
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
