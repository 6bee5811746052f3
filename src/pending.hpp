#pragma once

// Settling a marker: the entry its name denotes beneath the pending
// directory is checked, removed if it passes the file test, and its
// outcome recorded in the log.

#include "diagnostic.hpp"
#include "logfile.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

// The pending directory as the run opened it at start, once: the one
// beneath which the confinement grants removals.  fd -1 when it could not
// be opened; told when that was told already, and then every marker gets
// the not-found record with that error.
struct PendingStart {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool told = false;  // for want of descriptors or memory: its way is unchecked, and unused
    int err = 0;        // why it was not opened
};

// The pending directory, and a descriptor of it that is kept for as long
// as the path still leads to that same directory.  The path is looked up
// again at the first marker after recheckPendingDir, which the read loop
// calls after every read: a directory replaced before markers were read
// is the one those markers settle.  While the path leads to the directory
// opened at start, that descriptor is the one used; another directory is
// opened by its path, and a confined run may remove nothing there.
struct PendingDir {
    std::string path;
    PendingStart start;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool recheck = true;
    TellOnce unusable;  // looked at by the run's first marker, told if it cannot serve
    TellOnce namesLog;  // a marker named the log's own file
};

// Settles one marker: checks the entry that name denotes beneath the
// pending directory, removes it if it passes the file test, and puts its
// outcome records, each beginning with runStamp, into log.  path is the
// pending directory, a slash and name: the text the records show.  An
// entry is removed only once the log, up to its located record, is
// stored (logStored); if it is not, the entry stays pending.  An entry
// whose file is the open log is never removed: it gets the not-valid
// record, and that is told once.
void ackPending(PendingDir& dir, std::string_view name, std::string_view path,
                std::string_view runStamp, LogFile& log);

// Has the next marker look the pending directory's path up again.
void recheckPendingDir(PendingDir& dir);

// Closes the descriptor that ackPending keeps, unless it is the one
// opened at start, which is the caller's.
void releasePendingDir(PendingDir& dir);
