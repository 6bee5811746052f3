#pragma once

#include "output.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>

// The pending directory, and a descriptor of it that is kept for as long
// as the path still leads to that same directory.
struct PendingDir {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Settles one marker: checks the entry that name denotes beneath the
// pending directory, removes it if it passes the file test, and puts its
// outcome records, each beginning with runStamp, into log.  path is the
// pending directory, a slash and name: the text the records show.
void ackPending(PendingDir& dir, std::string_view name, std::string_view path,
                std::string_view runStamp, Output& log);

// Closes the descriptor that ackPending keeps.
void releasePendingDir(PendingDir& dir);
