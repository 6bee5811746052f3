#pragma once

// The acknowledgement log over the run: opened at start, opened again
// when its path comes to name another file (a rotation), made durable
// before a removal in a durable build, closed at the end.  The log owns
// its write-out: each one first looks the path up, so every write-out
// goes whole into the file that the path names at that moment, unless
// the watch of the path's way sees that nothing there changed (see
// logwatch.hpp).

#include "descriptor.hpp"
#include "diagnostic.hpp"
#include "logwatch.hpp"
#include "output.hpp"

#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <span>
#include <string_view>
#include <sys/types.h>

// Read and changed only in logfile.cpp, through the functions below.
struct LogFile {
    Output out;                // the descriptor and the buffer of the write-out
    std::size_t room = 0;      // the buffer's size; a log that takes small writes uses less
    const char* path = "";     // empty: a descriptor handed over, never opened anew
    FileId id;                 // of the open file
    bool regular = false;      // a regular file, which alone can be synced
    bool smallWrites = false;  // a FIFO or socket: writes of at most PIPE_BUF stay whole
    bool durable = false;      // synced to stable storage before each removal
    bool dirUnsynced = false;  // opened, or its way changed, since the directories were synced
    std::size_t stored = 0;    // the bytes of logStored's last write-out, still in the buffer
    int damage = 0;            // why the first close or sync failed: bytes written may be lost
    LogWatch watch;            // of the path's way; not trusted: looked up before every write-out
    struct {
        TellOnce reopen;   // the path could not be opened anew
        TellOnce loss;     // the first write-out that was lost
        TellOnce damage;   // a close or sync failed
        int said[3] = {};  // the reasons told so far: one line is never told twice
        int saidCount = 0;
    } told;
};

// What the log is made of.
struct LogSetup {
    const char* path;
    bool durable;
    std::span<char> buffer;
    // Where the open at start goes: name beneath the directory dirFd, as
    // the look-up of path at start led (never through a link there), or
    // path itself.
    int dirFd = AT_FDCWD;
    const char* name = nullptr;
};

// Opens setup.path (or setup.name beneath setup.dirFd) for appending as at start: created if
// missing, mode 0666 less the umask.  Opening a FIFO without a reader blocks; another signal
// resumes the open, a stop gives up.  An open anew (at a write-out) never waits: a FIFO without a
// reader, or a socket (ENXIO), fails it.  Gives 0, or the error number of the open (EINTR when a
// stop was asked).
int openLog(LogFile& log, const LogSetup& setup);

// Watches the directories on the way of the log's path, before the
// confinement, so that a write-out looks the path up only after a change
// there or a second after the last look-up.  A path whose way cannot be
// watched whole, or lies on a file system that is not local, is looked
// up before every write-out.
void watchLogPath(LogFile& log);

// Takes fd, open already, as a log that has no path to follow and is
// never synced.
void takeLog(LogFile& log, int fd, std::span<char> buffer);

// Appends one piece made of the given parts, a chunk or a record, as
// putPiece does with the log's own write-out.
void logPiece(LogFile& log, std::initializer_list<std::string_view> parts);

// Appends a run of whole chunks of any size; a run of half the buffer or
// more goes out at once, together with what is buffered, in one call.
// A log that takes small writes gets its chunks one piece each instead.
void logRun(LogFile& log, std::string_view run);

// Writes out everything buffered, by the log's own write-out (its path
// looked up first): flush with that write-out.  Gives 0 when all of it
// was written, else the error number.
int flushLog(LogFile& log);

// Appends record, the record of a located file, and stores it: writes
// the log out and, in a durable build, puts it on stable storage.  True
// when every byte meant for the log since just before the record is
// there, in a file that still has a name: the condition for removing the
// file.  Checked last, just before the removal: a write-out into a file
// that lost its name meanwhile goes out again, into the file the path
// names now, a few times at most and never after a stop; when it cannot
// be stored so, it counts as lost.
bool logStored(LogFile& log, std::initializer_list<std::string_view> record);

// Checks again, right after the removal that logStored let through, that
// the file that holds the write-out still has a name: one that lost it
// while the removal was under way gets that write-out again, into the
// file the path names now, stored as logStored stores it, or counts it as
// lost.  Nothing may be put into the log between the two.
void restoreLog(LogFile& log);

// Whether the log's writes must stay small (at most PIPE_BUF) to stay
// whole: a FIFO or a socket.
bool logTakesSmallWrites(const LogFile& log);

// Whether anything is buffered for the log.
bool logHoldsBytes(const LogFile& log);

// Whether the log is a regular file.
bool logIsFile(const LogFile& log);

// Whether id is the log's open file.
bool isLogsFile(const LogFile& log, FileId id);

// Tells the first lost write-out on standard error, once.
void tellLogLoss(LogFile& log);

// Whether the log lost bytes, or a sync or close of it failed.
bool logFailed(const LogFile& log);

// Writes out and closes the log; gives 0 when it lost no byte over the
// run and no sync or close of it failed, else the error number: the
// close's, or that of the first loss, or of the first failed sync.
int closeLog(LogFile& log);
