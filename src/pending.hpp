#pragma once

// Settling a marker: the entry its name denotes beneath the pending
// directory is checked, removed if it passes the file test, and its
// outcome recorded in the log.

#include "descriptor.hpp"
#include "diagnostic.hpp"
#include "logfile.hpp"
#include "marker.hpp"

#include <climits>
#include <cstddef>
#include <string_view>
#include <sys/types.h>

// Room for a marker's path: the pending directory's path, shorter than
// PATH_MAX as every path a call takes, a slash, the longest name a chunk
// holds (the chunk less its ETB) and a NUL.
inline constexpr std::size_t MARKER_PATH_ROOM = PATH_MAX + CHUNK_MAX + 1;

// The pending directory as the run opened it at start, once: the one
// beneath which the confinement grants removals.  fd -1 when it could not
// be opened; told when that was told already, and then every marker gets
// the not-found record with that error.
struct PendingStart {
    int fd = -1;
    FileId id;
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
    char path[PATH_MAX] = {};  // the directory's path, set once
    // The marker's path, joined here: the pending directory's path, a
    // slash and the name, as the trace line and the records show it; and
    // the name alone, which the walk cuts at its slashes.  Made once:
    // nothing per marker allocates.
    char marker[MARKER_PATH_ROOM] = {};
    std::size_t markerLen = 0;
    std::size_t nameAt = 0;  // where the name begins in marker
    char walk[CHUNK_MAX] = {};
    PendingStart start;
    int fd = -1;
    FileId id;  // of the directory fd holds
    bool recheck = true;
    TellOnce unusable;  // looked at by the run's first marker, told if it cannot serve
    TellOnce namesLog;  // a marker named the log's own file
};

// Sets the pending directory's path, shorter than PATH_MAX.
void setPendingPath(PendingDir& dir, std::string_view path);

// Joins the pending directory's path, a slash and name, a marker's name
// of at most CHUNK_MAX - 1 bytes, unaltered: the marker that ackPending
// settles next.  The view lasts until the next marker.
std::string_view markerPath(PendingDir& dir, std::string_view name);

// Settles the marker that markerPath joined: checks the entry its name
// denotes beneath the pending directory, removes it if it passes the file
// test, and puts its outcome records, each beginning with runStamp and
// showing the marker's path, into log.  An entry is removed only once the
// log, up to its located record, is stored (logStored); if it is not, the
// entry stays pending.  An entry whose file is the open log is never
// removed: it gets the not-valid record, and that is told once.
void ackPending(PendingDir& dir, std::string_view runStamp, LogFile& log);

// Has the next marker look the pending directory's path up again.
void recheckPendingDir(PendingDir& dir);

// Closes the descriptor that ackPending keeps, unless it is the one
// opened at start, which is the caller's.
void releasePendingDir(PendingDir& dir);
