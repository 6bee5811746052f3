#pragma once

// The run's reach, fixed at start: the pending directory and the
// directories of the log opened once, each by a walk that takes one name
// at a time beneath the directory before and refuses a way that another
// user could change.  The grants of the confinement are made from these
// descriptors and the run's removals use the pending one, so nothing that
// happens at the names afterwards can widen what the run may touch.
//
// A way is refused when a name on it is read in a directory that a user
// other than root and the run's own owns, or that its group or others may
// write without the sticky bit, or when it passes through a symbolic link
// that such a user owns.  In a user namespace, an owner that the namespace
// does not map (shown as the overflow uid) counts as root: it is how
// root's own directories appear there.

#include "descriptor.hpp"
#include "logpath.hpp"

#include <climits>
#include <sys/types.h>

// One directory per link a look-up may follow, and the file's.
constexpr int REACH_DIRS = LINK_HOPS + 1;

// A directory held by a descriptor (O_PATH), and what it is.
struct HeldDir {
    int fd = -1;
    FileId id;
};

struct Reach {
    HeldDir pend;           // fd -1 when it could not be opened at start
    int pendErr = 0;        // why not
    bool pendTold = false;  // and that was told
    // Every directory that holds an entry on the way from the log's path
    // to its file: that of each link met, and the file's, each once.
    HeldDir entries[REACH_DIRS];
    int entryCount = 0;
    int pathDir = -1;  // index of the directory in which the path's own last name lies
    int fileDir = -1;  // index of the file's directory
    char fileName[NAME_MAX + 1] = "";  // the file's name there
    char fileDirAt[PATH_MAX] = "";     // the file's directory, for a message
    char pathDirAt[PATH_MAX] = "";     // and the path's
    bool logIsFile = false;            // the log opened is a regular file: it gets the grants
    bool logSynced = false;            // a durable build: its directories are opened to be synced
};

// Why the run is refused at start: "ackSweep: subject: reason".
struct Refusal {
    const char* subject = "";
    bool logUnopened = false;  // the log's own way or place: "Unable to open" on standard output
    char reason[PATH_MAX + 128] = "";
};

// Walks the log's path, then opens the pending directory, before the log
// is opened; gives true when the run may go on.  The log is then to be
// opened as fileName beneath entries[fileDir].  A pending directory that
// cannot be opened is no refusal: its error is kept, and told here only
// when the directory is not the cause (out of descriptors or memory).  A
// way to the log that cannot be walked as an open would walk it is left
// to the open to fail; one cut short for want of descriptors or memory
// is refused.
bool openReach(Reach& r, const char* logPath, const char* pendDir, Refusal& why);

// After the log was opened (as fileName beneath the file's directory,
// where the walk led, when it got that far): true when the run may go on.
// regular tells what was opened: only a regular file gets the grants.
bool checkOpenedLog(Reach& r, const char* logPath, bool regular, Refusal& why);

// Closes the log's directories, once the confinement holds them; the
// pending directory stays open for the run.
void releaseLogDirectories(Reach& r);
