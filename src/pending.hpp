#pragma once

#include "logfile.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

// The pending directory, and a descriptor of it that is kept for as long
// as the path still leads to that same directory.  The path is looked up
// again at the first marker after recheck is set, which the read loop
// does after every read: a directory replaced before markers were read
// is the one those markers settle.
struct PendingDir {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool recheck = true;
    bool checked = false;  // told on standard error if unusable, at the run's first marker
};

// Settles one marker: checks the entry that name denotes beneath the
// pending directory, removes it if it passes the file test, and puts its
// outcome records, each beginning with runStamp, into log.  path is the
// pending directory, a slash and name: the text the records show.  An
// entry is removed only once the log, up to its located record, has been
// written out whole (commitLog); if it was not, the entry stays pending.
void ackPending(PendingDir& dir, std::string_view name, std::string_view path,
                std::string_view runStamp, LogFile& log);

// Closes the descriptor that ackPending keeps.
void releasePendingDir(PendingDir& dir);
