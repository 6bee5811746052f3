#pragma once

#include <string_view>

// How a run ended.
struct CycleEnd {
    bool logFailed = false;  // some bytes meant for the log were not written
    int signal = 0;          // the signal that ended the input, or 0
};

// The read loop: reads chunks from in until it ends (or until sigfd, a
// signalfd or -1, delivers a signal), echoes each chunk into the log,
// prints the trace line of each marker on out and settles the marker
// beneath pendDir.  All output is written out before it returns; the
// descriptors stay open.
CycleEnd runCycle(int in, int out, int log, int sigfd, std::string_view pendDir,
                  std::string_view runStamp);
