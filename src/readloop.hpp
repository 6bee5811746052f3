#pragma once

// The read loop: the input read chunk by chunk, each chunk echoed into the
// log and, when it is a marker, traced and settled; the input pipe widened
// for a producer that keeps it full.

#include "descriptor.hpp"
#include "logfile.hpp"
#include "pending.hpp"

#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

struct FreeMemory {
    void operator()(char* p) const { std::free(p); }
};

// The memory of a run, allocated once at start: the read area (with a
// page below it for the incomplete chunk carried over from the read
// before, and a byte after it for the NUL that ends a scan), the log's
// buffer and the trace's.  Left untouched until used, so that a short
// input keeps only the pages it fills resident.
struct Buffers {
    std::unique_ptr<char, FreeMemory> memory;  // null when it could not be had
    char* input = nullptr;
    std::span<char> log;
    std::span<char> trace;
};

Buffers allocateBuffers();

// How the input pipe is widened: its capacity when looked at, and what it
// is raised to once reads keep finding it full (0: it never is).
struct PipeWidening {
    int capacity = 0;
    int raiseTo = 0;
    int fullReads = 0;  // reads in a row that found it full
};

// Called once at start, before the confinement (it reads
// /proc/sys/fs/pipe-max-size): when in is a pipe (or a FIFO) of less
// capacity than the read loop needs to take large reads, plans its raise,
// never above pipe-max-size.  Nothing is raised yet: an idle or slow
// producer's pipe stays as it was, since an unprivileged user's pipe
// buffers count against a budget that all of that user's programs share.
PipeWidening planPipeWidening(int in);

// How the input ended.
struct InputEnd {
    int signal = 0;  // the stop signal that ended the input, or 0
};

// Reads chunks from in until it ends, or until a stop is asked, echoes
// each chunk into the log, prints the trace line of each marker on trace
// and settles the marker beneath pendDir.  After a stop nothing more is
// read, and the chunks not yet handled are echoed but not scanned: no
// trace line, no record, nothing removed.  All output is written out
// before it returns; the descriptors stay open.  Only the end of the
// input makes a line without its line feed a chunk: at a stop, such a
// line is echoed and nothing more.  log buffers in buffers.log.  The
// input pipe is raised as widening plans, once reads keep finding it full.
// pendStart is the pending directory as opened at start, if it was.
InputEnd readInput(int in, int trace, LogFile& log, const Buffers& buffers,
                   std::string_view pendDir, std::string_view runStamp, PipeWidening widening = {},
                   PendingStart pendStart = {});
