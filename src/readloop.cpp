// The read loop: the input read chunk by chunk, echoed into the log, markers traced and settled.
#include "readloop.hpp"

#include "descriptor.hpp"
#include "marker.hpp"
#include "output.hpp"
#include "pending.hpp"
#include "stop.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads are large so that a stream without markers costs what a copy does.
constexpr std::size_t READ_SIZE = std::size_t{512} * 1024;

// Each read lands on a page boundary, and the incomplete chunk carried
// over from the read before sits just below it: the kernel's copies in
// and out then run on aligned memory.  An incomplete chunk is shorter
// than CHUNK_MAX, so one page below the read holds it.
constexpr std::size_t PAGE = 4096;
static_assert(CHUNK_MAX < PAGE);

constexpr std::size_t OUT_SIZE = std::size_t{64} * 1024;

// The read area between a page below and a page for the NUL that ends
// the scan of a full read, then both output buffers.
constexpr std::size_t MEM_SIZE = PAGE + READ_SIZE + PAGE + 2 * OUT_SIZE;

// A pipe of the default 64 KiB hands over at most that per read, and
// every read costs a look-up of the log's path and a write-out besides
// the read itself.  Reads of up to 256 KiB keep pace with cat | cat, as
// 128 KiB do not.  No more than that: an unprivileged user's pipe
// buffers count against /proc/sys/fs/pipe-user-pages-soft.
constexpr int INPUT_PIPE_SIZE = 256 * 1024;

// Reads in a row that must find the pipe full before it is raised: one
// full read may be a burst, a few in a row are a producer that keeps up.
// Until then the pipe stays as it was made: an idle one never takes more
// of the user's pipe budget than under cat.
constexpr int FULL_READS = 4;

// The largest pipe capacity the system grants without privilege, or 0
// when it cannot be read.  Root could ask for more; that is not needed.
int pipeMaxSize()
{
    const Opened f = openAbove("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return 0;
    char text[32];
    const ssize_t n = read(f.fd, text, sizeof text);
    (void)close(f.fd);  // read only: nothing can be lost
    int size = 0;
    if (n <= 0 || std::from_chars(text, text + n, size).ec != std::errc{})
        return 0;
    return size;
}

// Called after each read of got bytes: raises the pipe once several reads
// in a row found it full, and only once.  A refusal (EPERM past the
// user's pipe-buffer limit, EBUSY) leaves the pipe as it was and is not
// told: only the speed differs.
void widenIfKeptFull(int in, PipeWidening& w, std::size_t got)
{
    if (w.raiseTo == 0)
        return;
    w.fullReads = got >= static_cast<std::size_t>(w.capacity) ? w.fullReads + 1 : 0;
    if (w.fullReads < FULL_READS)
        return;
    // A refusal leaves the pipe as it was, which works as well, only slower.
    (void)fcntl(in, F_SETPIPE_SZ, w.raiseTo);
    w.raiseTo = 0;
}

// What handling the chunks of one run needs.
struct Run {
    LogFile& log;
    Output trace;
    PendingDir pending;
    std::string_view runStamp;
};

// Position of the first c at or after from, or the size when there is none.
std::size_t findByte(std::string_view data, char c, std::size_t from)
{
    const void* hit = std::memchr(data.data() + from, c, data.size() - from);
    return hit != nullptr ? static_cast<const char*>(hit) - data.data() : data.size();
}

// Position of the first ETB or NUL at or after from, or the size when
// there is none: one pass for both bytes.  data must be followed by a NUL.
std::size_t findSpecial(std::string_view data, std::size_t from)
{
    return static_cast<std::size_t>(strchrnul(data.data() + from, MARKER_BYTE) - data.data());
}

// Start of the line that holds position at, given that from (<= at) is a
// chunk start: just after the last line feed before at, else from.
std::size_t lineStart(std::string_view data, std::size_t from, std::size_t at)
{
    const void* lf = memrchr(data.data() + from, '\n', at - from);
    return lf != nullptr ? static_cast<const char*>(lf) - data.data() + 1 : from;
}

// Start of the chunk that holds position at; from (<= at) is a chunk start.
// Chunk starts are line starts and every CHUNK_MAX bytes after one.
std::size_t chunkStart(std::string_view data, std::size_t from, std::size_t at)
{
    return at - (at - lineStart(data, from, at)) % CHUNK_MAX;
}

// End of the chunk that begins at start, or npos when more input is needed.
std::size_t chunkEnd(std::string_view data, std::size_t start, bool atEnd)
{
    const std::size_t limit = std::min(start + CHUNK_MAX, data.size());
    const std::size_t lf = findByte(data.substr(0, limit), '\n', start);
    if (lf < limit)
        return lf + 1;
    if (limit - start == CHUNK_MAX || atEnd)
        return limit;
    return std::string_view::npos;
}

// One chunk, cut at its first NUL: echo, then scan, trace and settle.
// From a stop on, a chunk is only echoed: settling what one read holds
// (tens of thousands of markers, each a removal) would hold the stop up.
void handleChunk(Run& r, std::string_view chunk)
{
    logPiece(r.log, {chunk});
    if (stopAsked())
        return;
    const auto name = scanMarker(chunk);
    if (!name)
        return;
    putPiece(r.trace, {"filename=", markerPath(r.pending, *name), "\n"});
    ackPending(r.pending, r.runStamp, r.log);
}

// Echoes a run of whole chunks: in one piece, or chunk by chunk into a
// log whose writes must stay small to stay whole.
void echoRun(Run& r, std::string_view run)
{
    if (!logTakesSmallWrites(r.log)) {
        logRun(r.log, run);
        return;
    }
    for (std::size_t pos = 0; pos < run.size();) {
        const std::size_t end = chunkEnd(run, pos, true);
        logPiece(r.log, {run.substr(pos, end - pos)});
        pos = end;
    }
}

// Handles every whole chunk in data, which begins at a chunk start and is
// followed by a NUL, and gives back where the first incomplete chunk
// begins.  A chunk without ETB and NUL cannot be a marker and is echoed as
// it stands, so the chunk boundaries are worked out only around those two
// bytes.
std::size_t handleBuffer(Run& r, std::string_view data, bool atEnd)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t special = findSpecial(data, pos);
        if (special == data.size()) {
            const std::size_t end = atEnd ? data.size() : chunkStart(data, pos, data.size());
            echoRun(r, data.substr(pos, end - pos));
            return end;
        }
        const std::size_t start = chunkStart(data, pos, special);
        echoRun(r, data.substr(pos, start - pos));
        const std::size_t end = chunkEnd(data, start, atEnd);
        if (end == std::string_view::npos)
            return start;
        // Nothing before special holds a NUL.
        const std::size_t nul = findByte(data.substr(0, end), '\0', special);
        handleChunk(r, data.substr(start, nul - start));
        pos = end;
    }
    return pos;
}

void flushAll(Run& r)
{
    flushLog(r.log);
    flush(r.trace);
}

// Before a read that would wait, everything buffered is written out, so
// that what has been handled reaches the log and the trace at once.  Only
// a poll that waits for nothing is made: the read itself does the
// waiting, and fails at once on a descriptor that cannot be read.
void flushBeforeWait(Run& r, int in)
{
    if (!logHoldsBytes(r.log) && bufferedBytes(r.trace) == 0)
        return;
    if (!readWouldNotWait(in))
        flushAll(r);
}

// The bytes read after the last whole chunk, at a stop: the producer has
// not finished that line, so it is not acted on, only kept in the log.
void echoUnfinished(Run& r, std::string_view rest)
{
    logPiece(r.log, {rest.substr(0, std::min(rest.find('\0'), rest.size()))});
}

// What one read gave: the count, or -1 and its error number.
struct Read {
    ssize_t n = -1;
    int err = EINTR;
};

// Reads once in has input, unless a stop came first: no read starts once
// a stop's handler has run, or it would take input (or an end of input)
// that came after the stop, and that a producer's next reader would
// otherwise get.  The stop signals are held from before the check until
// the read has returned, and taken only inside the wait before the read,
// which unblocks and waits in one step; a stop that comes during the read
// is taken once it returns, and what it read is echoed only.  A stop
// during the wait cuts it short (EINTR); so does any other signal, and
// the loop waits again.
// An input that cannot be read (a pipe's write end) is not waited for,
// as poll would never find it ready: its read fails at once.
Read readUnlessStopped(int in, char* buf, bool waits)
{
    const sigset_t unheld = holdStops();
    Read r;
    if (!stopAsked() && (!waits || waitTakingStops(in, unheld))) {
        r.n = read(in, buf, READ_SIZE);
        r.err = r.n < 0 ? errno : 0;
    }
    releaseStops(unheld);
    return r;
}

}  // namespace

PipeWidening planPipeWidening(int in)
{
    PipeWidening w;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISFIFO(st.st_mode))
        return w;
    w.capacity = fcntl(in, F_GETPIPE_SZ);
    const int size = std::min(INPUT_PIPE_SIZE, pipeMaxSize());
    if (w.capacity > 0 && size > w.capacity)
        w.raiseTo = size;
    return w;
}

Buffers allocateBuffers()
{
    Buffers b;
    b.memory.reset(static_cast<char*>(std::aligned_alloc(PAGE, MEM_SIZE)));
    if (!b.memory)
        return b;
    b.input = b.memory.get() + PAGE;
    b.log = {b.input + READ_SIZE + PAGE, OUT_SIZE};
    b.trace = {b.log.data() + OUT_SIZE, OUT_SIZE};
    return b;
}

InputEnd readInput(int in, int trace, LogFile& log, const Buffers& buffers,
                   std::string_view pendDir, std::string_view runStamp, PipeWidening widening,
                   PendingStart pendStart)
{
    char* const base = buffers.input;  // where each read lands
    Run r{log, makeOutput(trace, buffers.trace), {}, runStamp};
    setPendingPath(r.pending, pendDir);
    r.pending.start = pendStart;
    std::size_t carried = 0;  // bytes of an incomplete chunk just below base
    bool ended = false;       // the input ended, rather than a stop
    // A descriptor that fcntl cannot look at is waited for: poll finds it
    // ready at once (POLLNVAL), and its read fails.
    const bool waits = (fcntl(in, F_GETFL) & O_ACCMODE) != O_WRONLY;
    // From a stop on, reading stops and what was read is echoed only.
    while (!stopAsked()) {
        flushBeforeWait(r, in);
        tellLogLoss(r.log);
        const Read got = readUnlessStopped(in, base, waits);
        const ssize_t n = got.n;
        // Cut short by a signal, or input that another reader of the same
        // description took first: the loop looks at the stop, then waits.
        if (n < 0 && (got.err == EINTR || got.err == EAGAIN))
            continue;
        // A read error ends the input just as its end does.
        if (n <= 0) {
            ended = true;
            break;
        }
        widenIfKeptFull(in, widening, static_cast<std::size_t>(n));
        recheckPendingDir(r.pending);
        base[n] = '\0';  // where the scan for ETB and NUL stops
        const std::string_view data(base - carried, carried + static_cast<std::size_t>(n));
        const std::size_t done = handleBuffer(r, data, false);
        carried = data.size() - done;
        std::memmove(base - carried, data.data() + done, carried);
    }
    base[0] = '\0';  // where the scan of the last bytes stops
    if (ended)
        handleBuffer(r, {base - carried, carried}, true);
    else
        echoUnfinished(r, {base - carried, carried});
    flushAll(r);
    releasePendingDir(r.pending);
    return {stopSignal()};
}
