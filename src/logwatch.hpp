#pragma once

// The watch of the log's way: an inotify descriptor on every directory in
// which the look-up of the log's path reads a name, and the flag that its
// signal sets, so that a write-out looks the path up only after one of
// them changed.

#include <csignal>

struct LogWatch {
    int fd = -1;  // -1: not watched, the path is looked up before every write-out
    volatile std::sig_atomic_t* changed = nullptr;
};

// Watches the way of path: changed is the flag that the handler of SIGIO
// sets, which the caller installs first; set now, so that the first
// write-out looks the path up.  A path that cannot be watched (no
// inotify, no watch left) is looked up before every write-out.
void watchWay(LogWatch& watch, const char* path, volatile std::sig_atomic_t* changed);

// Whether the path may have come to name another file since it was last
// looked up: always, unless its way is watched and nothing changed there.
bool wayMayHaveChanged(const LogWatch& watch);

// Takes what the watch tells before the path is looked up: a change from
// now on sets the flag again.  The way is watched anew, as a change may
// have made it pass through other directories; a way that can no longer
// be watched is looked up before every write-out from now on.
void rewatch(LogWatch& watch, const char* path);

// The next write-out looks the path up again (an open anew that failed
// is tried again there).
void lookUpAgain(LogWatch& watch);

// Ends the watch.
void endWatch(LogWatch& watch);
