// The log: opened once, written out where its path leads now, stored before each removal.
#include "logfile.hpp"

#include "descriptor.hpp"
#include "logpath.hpp"
#include "stop.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int APPEND = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Opens path as fopen(..., "a") would, created if missing, without
// waiting: a FIFO without a reader fails it at once (ENXIO), as an open
// anew must not hold the run up.  An open that a signal other than a
// stop interrupts is resumed.  path is looked up beneath dirFd, and not
// through a link there unless dirFd is AT_FDCWD.
Opened openAppend(int dirFd, const char* path)
{
    const int flags = APPEND | O_NONBLOCK | (dirFd == AT_FDCWD ? 0 : O_NOFOLLOW);
    for (;;) {
        const Opened f = openAtAbove(dirFd, path, flags, 0666);
        if (f.fd >= 0)
            // Written as a log that the open waited for is; should this
            // fail, a write refused for now is waited for all the same.
            (void)fcntl(f.fd, F_SETFL, O_APPEND);
        if (f.fd >= 0 || f.err != EINTR || stopAsked())
            return f;
    }
}

// The open at start.  The file is opened, or made, with the stop signals
// held and without waiting, so that no log is made once a stop was
// taken; openLog makes what is not a regular file blocking again.  Only
// a FIFO without a reader is waited for, with them let go, as a blocked
// write is: a stop ends the wait, and one that comes just before it is
// cut by the tick within a second; that open makes nothing, as the path
// is opened without O_CREAT.  A path that names nothing by then is
// opened as at first.  A socket fails both opens (ENXIO).  path is
// looked up as openAppend looks it up.
Opened openAtStart(int dirFd, const char* path)
{
    const int flags = APPEND | (dirFd == AT_FDCWD ? 0 : O_NOFOLLOW);
    for (;;) {
        const sigset_t unheld = holdStops();
        Opened f{-1, EINTR};
        if (!stopAsked())
            f = openAtAbove(dirFd, path, flags | O_NONBLOCK, 0666);
        releaseStops(unheld);
        if (f.err == EINTR && !stopAsked())
            continue;
        if (f.err != ENXIO || stopAsked())
            return f;
        f = openAtAbove(dirFd, path, flags & ~O_CREAT);
        if (f.fd >= 0 || (f.err != EINTR && f.err != ENOENT) || stopAsked())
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
    log.regular = known && S_ISREG(st.st_mode);
    log.smallWrites = known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    log.id = fileIdOf(st);
    log.dirUnsynced = true;
    retarget(log.out, fd, log.smallWrites ? std::min<std::size_t>(log.room, PIPE_BUF) : log.room);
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
    return stat(log.path, &st) == 0 && fileIdOf(st) == log.id;
}

// Whether the open file still has a name, under which its bytes can be
// read: a file renamed away has, a removed one has not.
bool openFileHasName(const LogFile& log)
{
    struct stat st {};
    return fstat(outputFd(log.out), &st) == 0 && st.st_nlink > 0;
}

// Where the open log file lies now, as the kernel tells it, into buf (of
// PATH_MAX bytes); false where /proc is not mounted.
bool openFilePath(const LogFile& log, char* buf)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", outputFd(log.out));
    const ssize_t n = readlink(link, buf, PATH_MAX);
    if (n <= 0 || n >= PATH_MAX || buf[0] != '/')
        return false;
    buf[n] = '\0';
    return true;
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

// Tells "ACKLOG: REASON" once per run in the slot's place, unless the
// same line was told in another slot's: one cause (a directory gone) can
// fail an open anew and then a sync.
void tellLog(LogFile& log, TellOnce& slot, int err)
{
    if (slot.used)
        return;
    silence(slot);
    auto& told = log.told;
    for (int i = 0; i < told.saidCount; ++i) {
        if (told.said[i] == err)
            return;
    }
    // Each slot tells once: there is room for all.
    told.said[told.saidCount++] = err;
    warn(log.path, std::strerror(err));
}

// A failed sync or close of the log: the bytes written may be lost.
// Told once per run, as both often fail for one cause (EIO).
void noteDamage(LogFile& log, int err)
{
    tellLog(log, log.told.damage, err);
    if (log.damage == 0)
        log.damage = err;
}

// The first failed sync of one walk.
struct WalkSyncs {
    int err = 0;
};

int syncOnTheWay(const char* dir, void* ctx)
{
    auto& s = *static_cast<WalkSyncs*>(ctx);
    s.err = syncDirectory(dir);
    return s.err;
}

// Syncs every directory on the way from the log's path to its file, from
// "/" down (see visitLogDirectories): after a power cut the path still
// leads to the records, however new a directory on the way, a link or
// the file is.  When the path no longer names the file opened (renamed
// away since), the records are in that file: the way to where the kernel
// says it lies now is synced instead, a failed look-up on either way is
// not a failed sync, and the next write-out follows the path, its open
// synced in turn.  Gives 0 or the error number.
int syncDirectories(const LogFile& log)
{
    // A walk that meets the way in the middle of a change (a directory
    // renamed away, then another in its place) fails its look-up, or the
    // open of a directory it told, which is gone by then: no failed sync.
    // While the path names the file, it is walked again, as the new way
    // is what a power cut must keep: as often as a party that moves the
    // log's directory in a few steps, through a slow file system, takes
    // (16 tries were not enough for crashfs under the sanitizers).
    constexpr int WAY_WALKS = 64;
    // What decides is what one look after each walk saw: a second look
    // could find the path leading to the file again (the change done)
    // when the walk before it had met the change, and take that walk's
    // failed look-up for a failed sync.
    WalkSyncs s;
    int walked = 0;
    bool named = false;
    for (int walks = 0; walks < WAY_WALKS; ++walks) {
        s = {};
        walked = visitLogDirectories(log.path, syncOnTheWay, &s);
        if (s.err == ENOENT || s.err == ENOTDIR)
            s.err = 0;
        named = pathNamesOpenFile(log);
        if (s.err != 0 || walked == 0 || !named)
            break;
    }
    if (s.err != 0 || named)
        return s.err != 0 ? s.err : walked;
    // Without /proc the path is all there is to go by.
    char file[PATH_MAX];
    if (!openFilePath(log, file))
        return walked;
    WalkSyncs t;
    (void)visitLogDirectories(file, syncOnTheWay, &t);
    return t.err == ENOENT || t.err == ENOTDIR ? 0 : t.err;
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
    // A directory on the way changed: an entry the path depends on, even
    // one that leads to the open file still, may be new.
    log.dirUnsynced = true;
    if (pathNamesOpenFile(log)) {
        lookedUp(log.watch, log.path);
        return 0;
    }
    const Opened f = openAppend(AT_FDCWD, log.path);
    if (f.fd < 0) {
        // Not looked up for the watch: the next write-out tries again.
        lookUpAgain(log.watch);
        if (stopAsked())
            silence(log.told.reopen);
        tellLog(log, log.told.reopen, f.err);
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
    if (log.durable && fdatasync(outputFd(log.out)) != 0)
        noteDamage(log, errno);
    if (close(outputFd(log.out)) != 0)
        noteDamage(log, errno);
    adopt(log, f.fd);
    lookedUp(log.watch, log.path);
    return 0;
}

// Writes bytes in writes of at most the log's write size, each ending
// after a line feed where one lies within reach, so that lines stay whole
// among other writers: what was gathered for a regular file, when the
// log's path has come to name a FIFO or a socket.
int writeInLines(LogFile& log, std::string_view bytes)
{
    int first = 0;  // the first write's error
    while (!bytes.empty()) {
        std::size_t n = std::min(bytes.size(), writeSize(log.out));
        const std::size_t lf = bytes.substr(0, n).rfind('\n');
        if (n < bytes.size() && lf != std::string_view::npos)
            n = lf + 1;
        if (const int err = writeOut(log.out, bytes.substr(0, n), {}); first == 0)
            first = err;
        bytes.remove_prefix(n);
    }
    return first;
}

// One write-out: the buffered bytes followed by extra, in one call, into
// the file that the path names at this moment.
int writeOutLog(LogFile& log, std::string_view extra)
{
    const std::string_view buffered = takeBuffered(log.out);
    if (const int err = followPath(log); err != 0) {
        noteLoss(log.out, buffered.size() + extra.size(), err);
        return err;
    }
    if (buffered.size() + extra.size() > writeSize(log.out) && log.smallWrites) {
        const int bufferedErr = writeInLines(log, buffered);
        const int extraErr = writeInLines(log, extra);
        return bufferedErr != 0 ? bufferedErr : extraErr;
    }
    return writeOut(log.out, buffered, extra);
}

// writeOutLog as the output calls a write-out.
int writeOutOfLog(void* log, std::string_view extra)
{
    return writeOutLog(*static_cast<LogFile*>(log), extra);
}

// Puts what was written on stable storage in a durable build, and the
// log's directories after an open.  A FIFO's or a socket's reader keeps
// the records: only a file syncs.
int syncRecord(LogFile& log)
{
    if (!log.durable || !log.regular)
        return 0;
    // fdatasync covers the file's size too, so appended records are read
    // back after a power cut; the directory entries after an open are not.
    int err = fdatasync(outputFd(log.out)) == 0 ? 0 : errno;
    if (err == 0 && log.dirUnsynced)
        err = syncDirectories(log);
    if (err != 0) {
        noteDamage(log, err);
        return err;
    }
    log.dirUnsynced = false;
    return 0;
}

// The tries of a write-out whose file lost its name before the file of
// its record was removed, or while it was: the first, and those made
// again.  A party that removes the log over and over must not hold the
// run up, nor a stop.
constexpr int STORE_TRIES = 4;

// What the check before or after a removal finds of the open file.
enum class Name {
    Kept,
    Lost,
    Unknown,  // fstat failed: told as damage
};

Name nameOf(LogFile& log)
{
    struct stat st {};
    if (fstat(outputFd(log.out), &st) != 0) {
        noteDamage(log, errno);
        return Name::Unknown;
    }
    return st.st_nlink > 0 && S_ISREG(st.st_mode) ? Name::Kept : Name::Lost;
}

// Puts the held bytes of a write-out whose file lost its name back into
// the buffer, to go out again into the file the path names now, looked
// up again as the watch may not have told the loss yet.  False when no
// try is left, or a stop came: the bytes are then lost, and their file
// stays pending or, removed already, has lost its record.
bool tryAgain(LogFile& log, std::size_t held, int& tries)
{
    if (++tries > STORE_TRIES || stopAsked()) {
        noteLoss(log.out, held, ENOENT);
        return false;
    }
    lookUpAgain(log.watch);
    putBack(log.out, held);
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
    const Opened f = openAtStart(setup.dirFd, setup.name != nullptr ? setup.name : setup.path);
    if (f.fd >= 0)
        adopt(log, f.fd);
    // Written as a log that the open waited for is; a regular file takes
    // its writes alike either way.  Should this fail, a write refused for
    // now is waited for all the same.
    if (f.fd >= 0 && !log.regular)
        (void)fcntl(f.fd, F_SETFL, O_APPEND);
    return f.err;
}

void takeLog(LogFile& log, int fd, std::span<char> buffer)
{
    setBuffer(log, buffer);
    adopt(log, fd);
}

void logPiece(LogFile& log, std::initializer_list<std::string_view> parts)
{
    // Only a record of a very long path, into a log that takes small
    // writes, is larger than the buffer; no write of that size would stay
    // whole among other appenders, so it goes out part by part.
    putPiece(log.out, parts, writeOutOfLog, &log);
}

void logRun(LogFile& log, std::string_view run)
{
    // A long run is not copied first: with what is buffered it goes out in
    // one call, as it would soon anyway (a pipe's reads are short).
    if (run.size() >= writeSize(log.out) / 2 || !fits(log.out, run.size()))
        writeOutLog(log, run);
    else
        append(log.out, run);
}

int flushLog(LogFile& log)
{
    return flush(log.out, writeOutOfLog, &log);
}

bool logStored(LogFile& log, std::initializer_list<std::string_view> record)
{
    const std::uint64_t lostBefore = lostBytes(log.out);
    logPiece(log, record);
    // The bytes of the write-out that holds the record stay in the buffer
    // after it, to be written out again.
    const std::size_t held = bufferedBytes(log.out);
    log.stored = held;
    for (int tries = 1;;) {
        if (flushLog(log) != 0 || lostBytes(log.out) != lostBefore || syncRecord(log) != 0)
            return false;
        // Unless the way changed since the path was looked up for this
        // write-out, the path names the file: it has a name.
        if (!mayNameAnotherFile(log))
            return true;
        if (const Name name = nameOf(log); name != Name::Lost)
            return name == Name::Kept;
        // The file lost its name after the look-up of the path, and nobody
        // could read the record in it: it goes out again, into the file
        // the path names now, or is lost when there is none.
        if (!tryAgain(log, held, tries))
            return false;
    }
}

void restoreLog(LogFile& log)
{
    const std::uint64_t lostBefore = lostBytes(log.out);
    // As before the removal: unless the way changed since the path was
    // looked up for the write-out, the path names the file, which can
    // lose that name only by a change the watch sees.
    for (int tries = 1; mayNameAnotherFile(log);) {
        if (nameOf(log) != Name::Lost || !tryAgain(log, log.stored, tries))
            return;
        if (flushLog(log) != 0 || lostBytes(log.out) != lostBefore || syncRecord(log) != 0)
            return;
    }
}

bool logTakesSmallWrites(const LogFile& log)
{
    return log.smallWrites;
}

bool logHoldsBytes(const LogFile& log)
{
    return bufferedBytes(log.out) > 0;
}

bool logIsFile(const LogFile& log)
{
    return log.regular;
}

bool isLogsFile(const LogFile& log, FileId id)
{
    return id == log.id;
}

void tellLogLoss(LogFile& log)
{
    if (lossReason(log.out) != 0)
        tellLog(log, log.told.loss, lossReason(log.out));
}

bool logFailed(const LogFile& log)
{
    return lostBytes(log.out) > 0 || log.damage != 0;
}

int closeLog(LogFile& log)
{
    flushLog(log);
    tellLogLoss(log);
    const int closed = close(outputFd(log.out)) == 0 ? 0 : errno;
    if (closed != 0)
        noteDamage(log, closed);
    endWatch(log.watch);  // last: its close waits for the kernel
    if (lostBytes(log.out) > 0) {
        char said[48];
        const int len = std::snprintf(said, sizeof said, "%llu bytes lost",
                                      static_cast<unsigned long long>(lostBytes(log.out)));
        warn(log.path, {said, static_cast<std::size_t>(len)});
    }
    if (closed != 0)
        return closed;
    return lostBytes(log.out) > 0 ? lossReason(log.out) : log.damage;
}
