// Settling a marker: the pending file's path, its kind, its record and its removal.
#include "pending.hpp"

#include "descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The file test looks at one bit, the regular-file type bit, so sockets
// (whose type, S_IFSOCK, holds that bit too) pass as well.
bool passesFileTest(mode_t mode)
{
    return (mode & S_IFREG) != 0;
}

// What a marker's name denotes, and so which record it gets.
enum class Verdict {
    NotValid,  // a .. part, a link on the way, or an entry that fails the file test
    NotFound,  // no entry can be looked up: err says why
    Located,   // an entry that passes the file test: dirfd holds it as last
};

struct Entry {
    Verdict verdict = Verdict::NotValid;
    int err = 0;
    int dirfd = -1;  // the directory reached, when the walk got that far
    const char* last = "";
    FileId id;  // Located: the file it leads to
};

Entry notFound(int err)
{
    Entry e;
    e.verdict = Verdict::NotFound;
    e.err = err;
    return e;
}

bool hasDotDotPart(std::string_view name)
{
    for (;;) {
        const auto slash = name.find('/');
        if (name.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        name.remove_prefix(slash + 1);
    }
}

// An O_PATH descriptor holds no data, so its close cannot lose any.
void closePath(int fd, int keep)
{
    if (fd >= 0 && fd != keep)
        (void)close(fd);
}

// Where the kernel lacks openat2 (before Linux 5.6), the same walk one
// part at a time: each directory opened beneath the one before, as
// itself when it is a link, which is then refused with ELOOP as openat2
// refuses it.  dirs is cut in place at its slashes.
Opened openDirsByPart(int pendfd, char* dirs)
{
    int fd = pendfd;
    for (char* part = dirs; *part != '\0';) {
        char* slash = std::strchr(part, '/');
        char* next = slash != nullptr ? slash + 1 : part + std::strlen(part);
        if (slash != nullptr)
            *slash = '\0';
        if (*part != '\0') {
            const Opened sub = openAtAbove(fd, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            int err = sub.err;
            if (err == 0 && fstat(sub.fd, &st) != 0)
                err = errno;
            else if (err == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            else if (err == 0 && !S_ISDIR(st.st_mode))
                err = ENOTDIR;
            closePath(fd, pendfd);
            if (err != 0) {
                closePath(sub.fd, -1);
                return {-1, err};
            }
            fd = sub.fd;
        }
        part = next;
    }
    return {fd, 0};
}

// Opens dirs, a relative path that does not begin with a slash, beneath
// pendfd and never through a symbolic link, so that neither a planted
// link nor one swapped in mid-way can lead the removal out of the
// pending directory: one openat2 call where the kernel has it.  A link on
// the way gives ELOOP.
Opened openDirs(int pendfd, char* dirs)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        const Opened dirfd =
            aboveStdio(static_cast<int>(syscall(SYS_openat2, pendfd, dirs, &how, sizeof how)));
        if (dirfd.fd >= 0)
            return dirfd;
        const int err = dirfd.err;
        if (err == ENOSYS)
            return openDirsByPart(pendfd, dirs);
        // Asked to try again when a rename elsewhere raced the walk.
        if (err != EAGAIN)
            return {-1, err};
    }
}

// Looks name up beneath pendfd: the directory that holds its last part,
// and that part.  rel holds the name's size bytes and a NUL; the entry
// points into it.  Trailing slashes stay with the last part, where the
// kernel gives them their usual meaning; leading ones name the pending
// directory.
Entry lookUp(int pendfd, char* rel, std::size_t size)
{
    Entry e;
    std::size_t body = size;
    while (body > 0 && rel[body - 1] == '/')
        --body;
    std::size_t lastStart = body;
    while (lastStart > 0 && rel[lastStart - 1] != '/')
        --lastStart;
    e.last = rel + (body == 0 ? size : lastStart);
    std::size_t dirsStart = 0;
    while (dirsStart < lastStart && rel[dirsStart] == '/')
        ++dirsStart;
    e.dirfd = pendfd;
    if (dirsStart < lastStart) {
        rel[lastStart - 1] = '\0';
        const Opened dirs = openDirs(pendfd, rel + dirsStart);
        if (dirs.fd < 0) {
            e.verdict =
                dirs.err == ELOOP || dirs.err == EXDEV ? Verdict::NotValid : Verdict::NotFound;
            e.err = dirs.err;
            e.dirfd = -1;
            return e;
        }
        e.dirfd = dirs.fd;
    }
    struct stat st {};
    const int flags = *e.last == '\0' ? AT_EMPTY_PATH : 0;
    if (fstatat(e.dirfd, e.last, &st, flags) != 0) {
        e.verdict = Verdict::NotFound;
        e.err = errno;
    } else {
        e.verdict = passesFileTest(st.st_mode) ? Verdict::Located : Verdict::NotValid;
        e.id = fileIdOf(st);
    }
    return e;
}

// A descriptor of the directory that dir.path names.  The descriptor is
// kept between markers and opened anew once the path leads elsewhere;
// while it is held, its inode number cannot be given to another
// directory, so device and inode identify it.  The directory opened at
// start is never opened again by its path: its descriptor is taken
// whenever the path leads back to it.
Opened openPendingDir(PendingDir& dir)
{
    if (dir.fd >= 0 && !dir.recheck)
        return {dir.fd, 0};
    // A way that could not be checked at start is not taken by name now.
    if (dir.start.told)
        return {-1, dir.start.err};
    struct stat now {};
    if (stat(dir.path, &now) != 0)
        return {-1, errno};
    dir.recheck = false;
    if (dir.fd >= 0 && fileIdOf(now) == dir.id)
        return {dir.fd, 0};
    releasePendingDir(dir);
    if (dir.start.fd >= 0 && fileIdOf(now) == dir.start.id) {
        dir.fd = dir.start.fd;
        dir.id = dir.start.id;
        return {dir.fd, 0};
    }
    const Opened d = openAbove(dir.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0)
        return d;
    struct stat st {};
    if (fstat(d.fd, &st) != 0) {
        const int err = errno;
        closePath(d.fd, -1);
        return {-1, err};
    }
    dir.fd = d.fd;
    dir.id = fileIdOf(st);
    return d;
}

// Tells on standard error, at the run's first marker, that the pending
// directory cannot serve: most often the build's path is not this
// machine's.  The records say the same of each marker; this names the
// cause once.
void checkPendingDir(PendingDir& dir, const Opened& d)
{
    if (dir.start.told)
        silence(dir.unusable);  // told at start, for the same cause
    if (dir.unusable.used)
        return;
    int err = d.err;
    if (d.fd >= 0 && faccessat(AT_FDCWD, dir.path, W_OK | X_OK, AT_EACCESS) != 0)
        err = errno;
    if (err != 0)
        tellOnce(dir.unusable, dir.path, std::strerror(err));
    else
        silence(dir.unusable);
}

// The marker's path that markerPath joined.
std::string_view joined(const PendingDir& dir)
{
    return {dir.marker, dir.markerLen};
}

// Classifies what the marker's name denotes: refused by its text, not
// found with the reason, or what the look-up beneath the pending
// directory finds.
Entry classify(PendingDir& dir)
{
    Entry e;
    const std::string_view path = joined(dir);
    const std::string_view name = path.substr(dir.nameAt);
    if (hasDotDotPart(name))
        return e;
    // The walk takes the name's directories beneath the pending
    // directory, which no length limit binds; the answer must still be the
    // one a look-up of the whole path gives.
    if (path.size() >= PATH_MAX)
        return notFound(ENAMETOOLONG);
    const Opened pend = openPendingDir(dir);
    checkPendingDir(dir, pend);
    if (pend.fd < 0)
        return notFound(pend.err);
    // The walk cuts its copy of the name at the slashes; the records show
    // the marker's path as it came.
    std::memcpy(dir.walk, name.data(), name.size());
    dir.walk[name.size()] = '\0';
    return lookUp(pend.fd, dir.walk, name.size());
}

void putNotFound(LogFile& log, std::string_view runStamp, int err, std::string_view path)
{
    // -1 is what the failed look-up returned.
    logPiece(log, {runStamp, " Error -1 (err=", std::strerror(err), ") Unable to stat ", path,
                   ". File NOT found.\n"});
}

void putNotValid(LogFile& log, std::string_view runStamp, std::string_view path)
{
    logPiece(log, {runStamp, " File ", path, " NOT valid\n"});
}

// Ends without a line feed: the next chunk continues the record's line.
void putNotRemoved(LogFile& log, std::string_view runStamp, int err, std::string_view path)
{
    logPiece(log, {runStamp, " Unable to delete file ", path, ".Error:", std::strerror(err)});
}

}  // namespace

void setPendingPath(PendingDir& dir, std::string_view path)
{
    const std::size_t len = std::min(path.size(), std::size_t{PATH_MAX} - 1);
    std::memcpy(dir.path, path.data(), len);
    dir.path[len] = '\0';
    std::memcpy(dir.marker, path.data(), len);
    dir.marker[len] = '/';
    dir.nameAt = len + 1;
    dir.markerLen = dir.nameAt;
}

std::string_view markerPath(PendingDir& dir, std::string_view name)
{
    const std::size_t len = std::min(name.size(), CHUNK_MAX - 1);
    std::memcpy(dir.marker + dir.nameAt, name.data(), len);
    dir.marker[dir.nameAt + len] = '\0';
    dir.markerLen = dir.nameAt + len;
    return joined(dir);
}

void ackPending(PendingDir& dir, std::string_view runStamp, LogFile& log)
{
    const std::string_view path = joined(dir);
    Entry e = classify(dir);
    // Whatever the layout, the log's own file is no pending file: a name
    // that leads to it is refused as any name that may not be removed.
    if (e.verdict == Verdict::Located && isLogsFile(log, e.id)) {
        e.verdict = Verdict::NotValid;
        tellOnce(dir.namesLog, path, "the log's own file: not removed");
    }
    switch (e.verdict) {
    case Verdict::NotValid:
        putNotValid(log, runStamp, path);
        break;
    case Verdict::NotFound:
        putNotFound(log, runStamp, e.err, path);
        break;
    case Verdict::Located: {
        // The record is stored before the file goes, so that a kill or a
        // power cut at any moment leaves no removed file without it.
        if (!logStored(log, {runStamp, " File ", path, " located. Sending ACK\n"}))
            break;
        if (unlinkat(e.dirfd, e.last, 0) != 0)
            putNotRemoved(log, runStamp, errno, path);
        else
            restoreLog(log);  // the log may have lost its name meanwhile
        break;
    }
    }
    closePath(e.dirfd, dir.fd);
}

void recheckPendingDir(PendingDir& dir)
{
    dir.recheck = true;
}

void releasePendingDir(PendingDir& dir)
{
    closePath(dir.fd, dir.start.fd);
    dir.fd = -1;
}
