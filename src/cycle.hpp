#pragma once

#include "logfile.hpp"

#include <csignal>
#include <string_view>

// How a run ended.
struct CycleEnd {
    bool logFailed = false;  // some bytes meant for the log were not written
    int signal = 0;          // the stop signal that ended the input, or 0
};

// How the input pipe is widened: its capacity when looked at, and what it
// is raised to once reads keep finding it full (0: it never is).
struct PipeWidening {
    int capacity = 0;
    int raiseTo = 0;
    int fullReads = 0;  // reads in a row that found it full
};

// Called once before runCycle, before the confinement (it reads
// /proc/sys/fs/pipe-max-size): when in is a pipe (or a FIFO) of less
// capacity than the read loop needs to take large reads, plans its raise,
// never above pipe-max-size.  Nothing is raised yet: an idle or slow
// producer's pipe stays as it was, since an unprivileged user's pipe
// buffers count against a budget that all of that user's programs share.
PipeWidening planPipeWidening(int in);

// The read loop: reads chunks from in until it ends, or until *stop (set
// by a signal handler) is no longer 0, echoes each chunk into the log,
// prints the trace line of each marker on out and settles the marker
// beneath pendDir.  After a stop nothing more is read, and the chunks not
// yet handled are echoed but not scanned: no trace line, no record,
// nothing removed.  All output is written out before it returns; the
// descriptors stay open.  Only the end of the input makes a line without
// its line feed a chunk: at a stop, such a line is echoed and nothing
// more.  The input pipe is raised as widening says, once several reads in
// a row found it full; a refusal (EPERM past the user's pipe-buffer limit,
// EBUSY) leaves the pipe as it was and is not told: only the speed differs.
CycleEnd runCycle(int in, int out, LogFile& log, const volatile std::sig_atomic_t* stop,
                  std::string_view pendDir, std::string_view runStamp, PipeWidening widening = {});
