#pragma once

// The look-up of the log's path, one name at a time, as the kernel does
// it for open().  Two users follow it: the watch of the log's way, which
// watches every directory in which the look-up reads a name, and the
// syncs of a durable build, which sync the same directories.

#include <climits>
#include <cstddef>
#include <string_view>

// The links one look-up may follow before the kernel gives up with
// ELOOP (its MAXSYMLINKS).
inline constexpr int LINK_HOPS = 40;

// The path bookkeeping of a look-up done one name at a time, in fixed
// buffers, so that a walk allocates nothing: the walk here and the walk
// of the run's reach at start (reach.cpp) keep theirs alike.

// Where a look-up stands, by absolute path: no link, no "." or "..".
struct WalkPlace {
    char path[PATH_MAX];
    std::size_t len;
};

// Stands at "/".
void standAtRoot(WalkPlace& at);

// Goes down into name; false, with nothing changed, when the path would
// be too long.
bool descend(WalkPlace& at, std::string_view name);

// Goes up to the directory that holds where the walk stands: as the
// kernel does, from where a link led, not back along the link.  "/" is
// its own parent.
void ascend(WalkPlace& at);

// What is left of a look-up, and a link's target read beside it.
struct WayLeft {
    char rest[PATH_MAX];  // what is left to look up
    char link[PATH_MAX];  // a link's target, then that with the rest after it
};

// Whether a link's target of size bytes, followed by after, what came
// after the link's name, fits in what is left; a look-up that it does
// not fit fails with ENAMETOOLONG.
bool linkFits(std::size_t size, std::string_view after);

// What is left becomes the link's target, size bytes read into
// left.link, followed by after (which may lie in left.rest).  It must
// fit (linkFits).
void takeLink(WayLeft& left, std::size_t size, std::string_view after);

// What the look-up met at a name it read in a directory.
enum class Met {
    Directory,  // a directory on the way, or "." or ".."
    Link,       // a link, followed from here
    File,       // the last name, not a link: the file reached
    Nothing,    // the look-up fails here: no such name, no directory, a link not followed
};

// Calls visit for every name the look-up reads, in order, with the
// directory it is read in, by absolute path, the name, and what it met
// there; the same directory may come more than once.  Nothing is allocated.  Gives
// 0, or the error number of the look-up where it failed (told as
// Met::Nothing first), or of the first visit that failed (a visit gives
// 0 or an error number, and the walk stops there).
using WayVisit = int (*)(const char* dir, std::string_view name, Met met, void* ctx);
int walkLogPath(const char* path, WayVisit visit, void* ctx);

// The directories on the way of the log's path: every one in which the
// look-up reads a name, from "/" down, those on the way of each link it
// meets too (a link at the path, the middle links of a chain, a
// directory on the way that is itself a link), and the file's own.
// After a power cut every one of them must still hold its entry, or the
// path no longer leads to the records: a durable build syncs them after
// each open of the log and after each change on the way, and the
// confinement lets exactly these be opened to be synced.
//
// Calls visit once for each such directory, by absolute path, in the
// order the look-up reaches them, so that a directory comes after the
// one that holds its entry; each one once (as far as a table of 128
// reaches), without allocating.  Gives what walkLogPath gives.
using DirVisit = int (*)(const char* dir, void* ctx);
int visitLogDirectories(const char* path, DirVisit visit, void* ctx);
