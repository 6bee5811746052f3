#include "pending.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file test looks at one bit, the regular-file type bit, so sockets
// (whose type shares it) pass as well.
constexpr mode_t FILEBIT = 0x8000;

// Where the last part of a marker name lives: a directory descriptor and
// the part itself, or the reason there is none.
struct Parent {
    int fd = -1;
    const char* last = "";
    int err = 0;           // errno of the failure on the way, when fd < 0
    bool refused = false;  // the way passes through a symbolic link
};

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

// Opens, beneath dirfd, each directory that rel passes through, one part
// at a time and never through a symbolic link, so that neither a planted
// link nor one swapped in mid-way can lead the removal out of the pending
// directory.  rel is cut in place at its slashes.  Trailing slashes stay
// with the last part, where the kernel gives them their usual meaning.
Parent openParent(int dirfd, char* rel)
{
    std::size_t body = std::strlen(rel);
    while (body > 0 && rel[body - 1] == '/')
        --body;
    Parent p;
    p.fd = dirfd;
    if (body == 0)
        return p;  // the pending directory itself
    std::size_t lastStart = body;
    while (lastStart > 0 && rel[lastStart - 1] != '/')
        --lastStart;
    p.last = rel + lastStart;
    char* part = rel;
    while (part < p.last) {
        char* slash = std::strchr(part, '/');
        *slash = '\0';
        if (*part != '\0') {
            // Without O_DIRECTORY a link opens as itself, so the one
            // descriptor tells, race-free, what this part was.
            const int next = aboveStdio(openat(p.fd, part, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            int err = 0;
            if (next < 0 || fstat(next, &st) != 0)
                err = errno;
            else if (!S_ISDIR(st.st_mode))
                err = ENOTDIR;
            if (err != 0) {
                p.err = err;
                p.refused = next >= 0 && S_ISLNK(st.st_mode);
                closePath(next, -1);
                closePath(p.fd, dirfd);
                p.fd = -1;
                return p;
            }
            closePath(p.fd, dirfd);
            p.fd = next;
        }
        part = slash + 1;
    }
    return p;
}

void putNotFound(Output& log, std::string_view runStamp, int rc, int err, std::string_view path)
{
    char num[16];
    const auto end = std::to_chars(num, num + sizeof num, rc).ptr;
    putPiece(log, {runStamp, " Error ", std::string_view(num, end - num),
                   " (err=", std::strerror(err), ") Unable to stat ", path, ". File NOT found.\n"});
}

void putNotValid(Output& log, std::string_view runStamp, std::string_view path)
{
    putPiece(log, {runStamp, " File ", path, " NOT valid\n"});
}

void putLocated(Output& log, std::string_view runStamp, std::string_view path)
{
    putPiece(log, {runStamp, " File ", path, " located. Sending ACK\n"});
}

// Ends without a line feed: the next echo continues on the same line, as
// stored logs have it.
void putNotRemoved(Output& log, std::string_view runStamp, int err, std::string_view path)
{
    putPiece(log, {runStamp, " Unable to delete file ", path, ".Error:", std::strerror(err)});
}

// A descriptor of the directory that dir.path names, or -1 with errno
// set.  The descriptor is kept between markers and opened anew once the
// path leads elsewhere; while it is held, its inode number cannot be
// given to another directory, so device and inode identify it.
int openPendingDir(PendingDir& dir)
{
    if (dir.fd >= 0 && !dir.recheck)
        return dir.fd;
    struct stat now {};
    if (stat(dir.path.c_str(), &now) != 0)
        return -1;
    dir.recheck = false;
    if (dir.fd >= 0 && now.st_dev == dir.dev && now.st_ino == dir.ino)
        return dir.fd;
    releasePendingDir(dir);
    const int fd = aboveStdio(open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        closePath(fd, -1);
        return -1;
    }
    dir.fd = fd;
    dir.dev = st.st_dev;
    dir.ino = st.st_ino;
    return fd;
}

// Tells on standard error, once per run, that the pending directory
// cannot serve: most often the build's path is not this machine's.
// The records say the same of each marker; this names the cause once.
void checkPendingDir(PendingDir& dir, int fd, int openErr)
{
    if (dir.checked)
        return;
    dir.checked = true;
    if (fd < 0)
        warn(dir.path, std::strerror(openErr));
    else if (faccessat(AT_FDCWD, dir.path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        warn(dir.path, std::strerror(errno));
}

}  // namespace

void ackPending(PendingDir& dir, std::string_view name, std::string_view path,
                std::string_view runStamp, LogFile& logFile)
{
    Output& log = logFile.out;
    if (hasDotDotPart(name)) {
        putNotValid(log, runStamp, path);
        return;
    }
    // The walk below takes the name part by part, which no length limit
    // binds; the answer must still be the one a look-up of the whole path
    // gives.
    if (path.size() >= PATH_MAX) {
        putNotFound(log, runStamp, -1, ENAMETOOLONG, path);
        return;
    }
    const int pendfd = openPendingDir(dir);
    const int openErr = errno;
    checkPendingDir(dir, pendfd, openErr);
    if (pendfd < 0) {
        putNotFound(log, runStamp, pendfd, openErr, path);
        return;
    }
    std::string rel(name);
    const Parent parent = openParent(pendfd, rel.data());
    if (parent.refused) {
        putNotValid(log, runStamp, path);
        return;
    }
    if (parent.fd < 0) {
        putNotFound(log, runStamp, -1, parent.err, path);
        return;
    }
    struct stat st {};
    const int flags = *parent.last == '\0' ? AT_EMPTY_PATH : 0;
    const int rc = fstatat(parent.fd, parent.last, &st, flags);
    if (rc < 0) {
        putNotFound(log, runStamp, rc, errno, path);
    } else if ((st.st_mode & FILEBIT) != 0) {
        const std::uint64_t lostBefore = log.lost;
        putLocated(log, runStamp, path);
        // The record is in the log file before the file goes, so that a
        // kill at any moment leaves no removed file without its record.
        if (commitLog(logFile, lostBefore) && unlinkat(parent.fd, parent.last, 0) < 0)
            putNotRemoved(log, runStamp, errno, path);
    } else {
        putNotValid(log, runStamp, path);
    }
    closePath(parent.fd, pendfd);
}

void releasePendingDir(PendingDir& dir)
{
    closePath(dir.fd, -1);
    dir.fd = -1;
}
