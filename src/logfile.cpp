#include "logfile.hpp"

#include "descriptor.hpp"
#include "logpath.hpp"
#include "stop.hpp"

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
// a signal other than a stop interrupts is resumed.  Only the open at
// start waits for a FIFO's reader: an open anew must not hold the run up,
// so it fails at once (ENXIO) when the FIFO has none.
Opened openAppend(const char* path, bool waits)
{
    for (;;) {
        const Opened f = openAbove(path, APPEND | (waits ? 0 : O_NONBLOCK), 0666);
        if (f.fd >= 0 && !waits)
            // Written as the log opened at start is; should this fail, a
            // write refused for now is waited for all the same.
            (void)fcntl(f.fd, F_SETFL, O_APPEND);
        if (f.fd >= 0 || f.err != EINTR || stopAsked())
            return f;
    }
}

// Takes fd as the log's descriptor and notes what it is.  Whoever made
// the file, its directory entry may not be on stable storage yet.  A
// FIFO or socket takes writes of at most PIPE_BUF bytes, which the kernel
// keeps whole among other writers; it is never left again.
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
    log.out.cap = log.smallWrites ? std::min<std::size_t>(log.room, PIPE_BUF) : log.room;
}

void setBuffer(LogFile& log, std::span<char> buffer)
{
    log.out = makeOutput(-1, buffer);
    log.room = buffer.size();
}

// Whether the path may have come to name another file than the open one
// since it was last looked up: unless the watch sees every change on its
// way (see LogWatch), always.  A FIFO or a socket is never left, and a
// descriptor handed over has no path.
bool mayNameAnotherFile(LogFile& log)
{
    return log.regular && *log.path != '\0' && wayMayHaveChanged(log.watch);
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

// Puts a directory's entries on stable storage (fsync of the directory).
// Gives 0 or the error number.
int syncDirectory(const char* dir)
{
    const Opened d = openAbove(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0)
        return d.err;
    const int synced = fsync(d.fd) == 0 ? 0 : errno;
    const int closed = close(d.fd) == 0 ? 0 : errno;
    return synced != 0 ? synced : closed;
}

// A failed sync or close of the log: the bytes written may be lost.
// Told once per run, as both often fail for one cause (EIO).
void noteDamage(LogFile& log, int err)
{
    tellOnce(log.told.damage, log.path, std::strerror(err));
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
// write-out follows the path, its open synced in turn.  Gives 0 or the
// error number.
int syncDirectories(const LogFile& log)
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
    return err;
}

// Before each write-out: when the path no longer names the open file,
// closes it (synced first in a durable build) and goes on in the file the
// path names now.  A failed open keeps the old file while it still has a
// name (renamed away); gives the open's error number when it has none,
// and the write-out is then lost.  A FIFO or a socket is never left, and
// a descriptor handed over has nothing to follow.  Gives 0 otherwise.
int followPath(LogFile& log)
{
    if (!mayNameAnotherFile(log))
        return 0;
    if (pathNamesOpenFile(log)) {
        lookedUp(log.watch, log.path);
        return 0;
    }
    const Opened f = openAppend(log.path, false);
    if (f.fd < 0) {
        // Not looked up for the watch: the next write-out tries again.
        lookUpAgain(log.watch);
        if (stopAsked())
            silence(log.told.reopen);
        tellOnce(log.told.reopen, log.path, std::strerror(f.err));
        if (openFileHasName(log))
            return 0;
        // Nobody could read what went into it: the write-out is lost, and
        // has been told with the failed open.
        silence(log.told.loss);
        return f.err;
    }
    // A durable build syncs the old file before it lets it go, so that
    // nothing written there can be lost behind records that follow in the
    // new one.
    if (log.durable && fdatasync(log.out.fd) != 0)
        noteDamage(log, errno);
    if (close(log.out.fd) != 0)
        noteDamage(log, errno);
    adopt(log, f.fd);
    lookedUp(log.watch, log.path);
    return 0;
}

// Writes bytes in writes of at most the log's write size, each ending
// after a line feed where one lies within reach, so that lines stay whole
// among other writers: what was gathered for a regular file, when the
// log's path has come to name a FIFO or a socket.
bool writeInLines(LogFile& log, std::string_view bytes)
{
    bool whole = true;
    while (!bytes.empty()) {
        std::size_t n = std::min(bytes.size(), log.out.cap);
        const std::size_t lf = bytes.substr(0, n).rfind('\n');
        if (n < bytes.size() && lf != std::string_view::npos)
            n = lf + 1;
        whole = writeOut(log.out, bytes.substr(0, n), {}) && whole;
        bytes.remove_prefix(n);
    }
    return whole;
}

// One write-out: the buffered bytes followed by extra, in one call, into
// the file that the path names at this moment.
bool writeOutLog(LogFile& log, std::string_view extra)
{
    const std::string_view buffered = takeBuffered(log.out);
    if (const int err = followPath(log); err != 0) {
        noteLoss(log.out, buffered.size() + extra.size(), err);
        return false;
    }
    if (buffered.size() + extra.size() > log.out.cap && log.smallWrites) {
        const bool bufferedWhole = writeInLines(log, buffered);
        return writeInLines(log, extra) && bufferedWhole;
    }
    return writeOut(log.out, buffered, extra);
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
    int err = fdatasync(log.out.fd) == 0 ? 0 : errno;
    if (err == 0 && log.dirUnsynced)
        err = syncDirectories(log);
    if (err != 0) {
        noteDamage(log, err);
        return false;
    }
    log.dirUnsynced = false;
    return true;
}

}  // namespace

void watchLogPath(LogFile& log)
{
    if (log.regular && *log.path != '\0')
        watchWay(log.watch, log.path);
}

int openLog(LogFile& log, const LogSetup& setup)
{
    setBuffer(log, setup.buffer);
    log.path = setup.path;
    log.durable = setup.durable;
    const Opened f = openAppend(setup.path, true);
    if (f.fd >= 0)
        adopt(log, f.fd);
    return f.err;
}

void takeLog(LogFile& log, int fd, std::span<char> buffer)
{
    setBuffer(log, buffer);
    adopt(log, fd);
}

void logPiece(LogFile& log, std::initializer_list<std::string_view> parts)
{
    const std::size_t total = pieceSize(parts);
    if (!fits(log.out, total))
        flushLog(log);
    if (total > log.out.cap) {
        // Only a record of a very long path, into a log that takes small
        // writes, is larger than the buffer; no write of that size would
        // stay whole among other appenders, so it goes out part by part.
        for (const auto part : parts)
            writeOutLog(log, part);
        return;
    }
    for (const auto part : parts)
        append(log.out, part);
}

void logRun(LogFile& log, std::string_view run)
{
    // A long run is not copied first: with what is buffered it goes out in
    // one call, as it would soon anyway (a pipe's reads are short).
    if (run.size() >= log.out.cap / 2 || !fits(log.out, run.size()))
        writeOutLog(log, run);
    else
        append(log.out, run);
}

bool flushLog(LogFile& log)
{
    return log.out.used == 0 || writeOutLog(log, {});
}

std::uint64_t logLost(const LogFile& log)
{
    return log.out.lost;
}

bool storeLog(LogFile& log, std::uint64_t lostBefore)
{
    // The bytes of the write-out that holds the record stay in the buffer
    // after it, to be written out again.
    const std::size_t held = log.out.used;
    for (;;) {
        if (!flushLog(log) || log.out.lost != lostBefore || !syncRecord(log))
            return false;
        // Unless the way changed since the path was looked up for this
        // write-out, the path names the file: it has a name.
        if (!mayNameAnotherFile(log))
            return true;
        struct stat st {};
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

void tellLogLoss(LogFile& log)
{
    if (log.out.err != 0)
        tellOnce(log.told.loss, log.path, std::strerror(log.out.err));
}

bool logFailed(const LogFile& log)
{
    return log.out.lost > 0 || log.damaged;
}

bool closeLog(LogFile& log)
{
    flushLog(log);
    tellLogLoss(log);
    const bool closed = close(log.out.fd) == 0;
    if (!closed)
        noteDamage(log, errno);
    endWatch(log.watch);  // last: its close waits for the kernel
    if (log.out.lost > 0) {
        char num[24];
        const auto end = std::to_chars(num, num + sizeof num, log.out.lost).ptr;
        warn(log.path, std::string(num, end) + " bytes lost");
    }
    return closed && !logFailed(log);
}
