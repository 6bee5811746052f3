#pragma once

// The watch of the log's way.  Before each write-out the log's path is
// looked up: that is the rule.  The watch may skip the look-up only where
// it sees every change that could make the path name another file: every
// directory in which the look-up reads a name lies on a local file system
// (a server's or a FUSE daemon's changes make no event), each is watched
// (inotify) before the confinement, and its events are read before the
// write-out, from a descriptor that never waits and sends no signal.  An
// event for a name the look-up does not read is no change.  The path is
// looked up at least once a second all the same, and where the way is no
// longer the one watched (a directory on it replaced, a link re-pointed)
// the path is looked up before every write-out from then on: nothing is
// watched anew once the run is confined.

#include "descriptor.hpp"
#include "logpath.hpp"

#include <climits>
#include <cstdint>
#include <sys/types.h>

// One name that the look-up reads: the directory it is read in, known by
// what it is, and that directory's watch.
struct WayName {
    FileId dir;
    int wd = -1;
    Met met = Met::Nothing;  // what the look-up met at the name
    std::uint16_t at = 0;    // the name, in LogWatch::names
    std::uint16_t len = 0;
};

// The most names one watched way holds; a longer way is looked up
// before every write-out.
constexpr int WAY_NAMES = 128;

struct LogWatch {
    int fd = -1;                  // the inotify descriptor, closed last at the end; -1: none
    bool trusted = false;         // every change on the way is seen: a look-up may be skipped
    bool changed = true;          // a change on the way seen since the last look-up
    std::int64_t lookedUpAt = 0;  // when the path was last looked up (ns, monotonic)
    int count = 0;
    WayName way[WAY_NAMES];
    char names[2 * PATH_MAX];
};

// Watches the way of path, before the confinement.  A way that is not
// wholly on local file systems, or cannot be watched whole (no inotify,
// no watch left, too long), is not trusted: the path is then looked up
// before every write-out.
void watchWay(LogWatch& watch, const char* path);

// Whether the path may name another file than at its last look-up:
// unless the way is trusted, no event for a name on it is queued, and
// the last look-up is less than a second old.  Reads the events queued.
bool wayMayHaveChanged(LogWatch& watch);

// Called after the path was looked up (and the log opened anew where it
// named another file): from now on only a change makes another look-up.
// A way that is no longer the one watched is never trusted again.
void lookedUp(LogWatch& watch, const char* path);

// The next write-out looks the path up again (an open anew that failed
// is tried again there).
void lookUpAgain(LogWatch& watch);

// Ends the watch: its descriptor's close waits for the kernel to let go
// of the watches, so it comes after everything else.
void endWatch(LogWatch& watch);
