#pragma once

#include "output.hpp"

#include <csignal>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

// The acknowledgement log over the run: opened at start, opened again
// when its path comes to name another file (a rotation), made durable
// before a removal in a durable build, closed at the end.  Its path is
// looked up before each write-out (out.follows), so every write-out goes
// whole into the file that the path names at that moment; while the
// directories on the path's way are watched, only after one of them
// changed.
struct LogFile {
    Output out;
    const char* path = "";  // empty: a descriptor handed over, never reopened
    dev_t dev = 0;
    ino_t ino = 0;
    bool regular = false;       // a regular file, which alone can be synced
    bool smallWrites = false;   // a FIFO or socket: writes of at most PIPE_BUF stay whole
    bool durable = false;       // synced to stable storage before each removal
    bool dirUnsynced = false;   // opened since the last removal: its directories are not synced
    bool reopenWarned = false;  // a failed reopen has been told on standard error
    bool lossWarned = false;    // the first lost write has been told
    bool damaged = false;       // a close or sync failed (told): bytes written may be lost
    // An inotify descriptor watching every directory in which the look-up
    // of the path reads a name, and the flag that its signal sets; -1: the
    // path is looked up before every write-out.
    int watch = -1;
    volatile std::sig_atomic_t* pathChanged = nullptr;
};

// Opens path for appending as at start: created if missing, mode 0666
// less the umask.  Opening a FIFO without a reader blocks; another
// signal resumes the open, a stop gives up.  Gives -1 with errno set on
// failure, EINTR when a stop was asked.  From then on the log follows
// its path; log must stay where it is.
int openLog(LogFile& log, const char* path, const volatile std::sig_atomic_t* stop);

// Watches the directories on the way of the log's path, so that a
// write-out looks the path up only after one of them changed: changed is
// the flag that the handler of SIGIO sets, which the caller installs
// first.  A path that cannot be watched (no inotify, no watch left) is
// looked up before every write-out.
void watchLogPath(LogFile& log, volatile std::sig_atomic_t* changed);

// Called before each write-out into the log: when the path no longer
// names the open file, closes it (synced first in a durable build) and
// goes on in the file the path names now.  A failed open keeps the old
// file while it still has a name (renamed away); gives false, with errno
// set, when it has none, and the write-out is then lost.  The open does
// not wait: a FIFO without a reader, or a socket (ENXIO), is a failed
// open.  A FIFO or a socket is never left.
bool followLog(LogFile& log);

// Whether every byte meant for the log since lostBefore was counted has
// been written (and, in a durable build, is on stable storage) into a
// file that still has a name: the condition for removing a file whose
// located record it holds.  Checked last, just before the removal: a
// write-out into a file that lost its name meanwhile goes out again, into
// the file the path names now.
bool commitLog(LogFile& log, std::uint64_t lostBefore);

// Tells the first lost write on standard error, once.
void warnLogLoss(LogFile& log);

// Writes out and closes the log; true when it lost no byte over the run.
bool closeLog(LogFile& log);

// fd itself, or, when it is one of the standard descriptors 0 to 2 (one
// of them was closed at start), a copy above them, with fd closed.
// Whatever took a standard descriptor's place would be read as the input
// or written as the trace.  Gives -1 with errno set on failure.
int aboveStdio(int fd);
