#include "cycle.hpp"

#include "marker.hpp"
#include "output.hpp"
#include "pending.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A chunk is what one read into a 2048-byte text buffer gives: at most
// 2047 bytes, up to and including a line feed.
constexpr std::size_t CHUNKMAX = 2047;

// Reads are large so that a stream without markers costs what a copy does.
constexpr std::size_t READSIZE = std::size_t{512} * 1024;

// Each read lands on a page boundary, and the incomplete chunk carried
// over from the read before sits just below it: the kernel's copies in
// and out then run on aligned memory, as cat's do.  An incomplete chunk
// is shorter than CHUNKMAX, so one page below the read holds it.
constexpr std::size_t PAGE = 4096;
static_assert(CHUNKMAX < PAGE);

constexpr std::size_t OUTSIZE = std::size_t{64} * 1024;

// A pipe of the default 64 KiB hands over at most that per read, and
// every read costs a look-up of the log's path and a write-out besides
// the read itself.  Reads of up to 256 KiB keep pace with cat | cat, as
// 128 KiB did not.  No more than that: an unprivileged user's pipe
// buffers count against /proc/sys/fs/pipe-user-pages-soft, and a pipe is
// raised only for a producer that keeps it full, which a larger pipe
// serves with fewer reads: an idle one stays as it was made.
constexpr int INPIPESIZE = 256 * 1024;

// Reads in a row that must find the pipe full before it is raised: one
// full read may be a burst, a few in a row are a producer that keeps up.
constexpr int FULLREADS = 4;

// The read area, a page for the NUL that ends the scan of a full read,
// and both output buffers, allocated once.
constexpr std::size_t MEMSIZE = PAGE + READSIZE + PAGE + 2 * OUTSIZE;

struct FreeMemory {
    void operator()(char* p) const { std::free(p); }
};

struct Cycle {
    PendingDir pending;
    std::string_view runStamp;
    LogFile& log;
    Output out;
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
    return static_cast<std::size_t>(strchrnul(data.data() + from, MARKERBYTE) - data.data());
}

// Start of the line that holds position at, given that from (<= at) is a
// chunk start: just after the last line feed before at, else from.
std::size_t lineStart(std::string_view data, std::size_t from, std::size_t at)
{
    const void* lf = memrchr(data.data() + from, '\n', at - from);
    return lf != nullptr ? static_cast<const char*>(lf) - data.data() + 1 : from;
}

// Start of the chunk that holds position at; from (<= at) is a chunk start.
// Chunk starts are line starts and every CHUNKMAX bytes after one.
std::size_t chunkStart(std::string_view data, std::size_t from, std::size_t at)
{
    return at - (at - lineStart(data, from, at)) % CHUNKMAX;
}

// End of the chunk that begins at start, or npos when more input is needed.
std::size_t chunkEnd(std::string_view data, std::size_t start, bool atEnd)
{
    const std::size_t limit = std::min(start + CHUNKMAX, data.size());
    const std::size_t lf = findByte(data.substr(0, limit), '\n', start);
    if (lf < limit)
        return lf + 1;
    if (limit - start == CHUNKMAX || atEnd)
        return limit;
    return std::string_view::npos;
}

// One chunk, cut at its first NUL: echo, then scan, trace and settle.
// From a stop on, a chunk is only echoed: settling what one read holds
// (tens of thousands of markers, each a removal) would hold the stop up.
void handleChunk(Cycle& c, std::string_view chunk)
{
    putPiece(c.log.out, {chunk});
    if (stopAsked(c.log.out.stop))
        return;
    const auto name = scanMarker(chunk);
    if (!name)
        return;
    const std::string path = pendingPath(c.pending.path, *name);
    putPiece(c.out, {"filename=", path, "\n"});
    ackPending(c.pending, *name, path, c.runStamp, c.log);
}

// Echoes a run of whole chunks: in one piece, or chunk by chunk into a
// log whose writes must stay small to stay whole.
void echoRun(Cycle& c, std::string_view run)
{
    if (!c.log.smallWrites) {
        putRun(c.log.out, run);
        return;
    }
    for (std::size_t pos = 0; pos < run.size();) {
        const std::size_t end = chunkEnd(run, pos, true);
        putPiece(c.log.out, {run.substr(pos, end - pos)});
        pos = end;
    }
}

// Handles every whole chunk in data, which begins at a chunk start and is
// followed by a NUL, and gives back where the first incomplete chunk
// begins.  A chunk without ETB and NUL cannot be a marker and is echoed as
// it stands, so the chunk boundaries are worked out only around those two
// bytes.
std::size_t handleBuffer(Cycle& c, std::string_view data, bool atEnd)
{
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t special = findSpecial(data, pos);
        if (special == data.size()) {
            const std::size_t end = atEnd ? data.size() : chunkStart(data, pos, data.size());
            echoRun(c, data.substr(pos, end - pos));
            return end;
        }
        const std::size_t start = chunkStart(data, pos, special);
        echoRun(c, data.substr(pos, start - pos));
        const std::size_t end = chunkEnd(data, start, atEnd);
        if (end == std::string_view::npos)
            return start;
        // Nothing before special holds a NUL.
        const std::size_t nul = findByte(data.substr(0, end), '\0', special);
        handleChunk(c, data.substr(start, nul - start));
        pos = end;
    }
    return pos;
}

void flushAll(Cycle& c)
{
    flush(c.log.out);
    flush(c.out);
}

// Before a read that would wait, everything buffered is written out, so
// that what has been handled reaches the log and the trace at once.  Only
// a poll that waits for nothing is made: the read itself does the
// waiting, and fails at once on a descriptor that cannot be read.
void flushBeforeWait(Cycle& c, int in)
{
    if (c.log.out.used == 0 && c.out.used == 0)
        return;
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        flushAll(c);
}

// Waits for input on a descriptor that refused a read for now (it is
// non-blocking).  A signal ends the wait; the loop then decides.
void waitReadable(int in)
{
    pollfd p{in, POLLIN, 0};
    (void)poll(&p, 1, -1);
}

// A log that is a FIFO or a socket is written in pieces of at most
// PIPE_BUF bytes, which the kernel keeps whole among other writers.
void sizeLogWrites(LogFile& log)
{
    log.out.cap = log.smallWrites ? PIPE_BUF : OUTSIZE;
}

// The bytes read after the last whole chunk, at a stop: the producer has
// not finished that line, so it is not acted on, only kept in the log.
void echoUnfinished(Cycle& c, std::string_view rest)
{
    putPiece(c.log.out, {rest.substr(0, std::min(rest.find('\0'), rest.size()))});
}

// The largest pipe capacity the system grants without privilege, or 0
// when it cannot be read.  Root could ask for more; that is not needed.
int pipeMaxSize()
{
    const int fd = aboveStdio(open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return 0;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text);
    (void)close(fd);  // read only: nothing can be lost
    int size = 0;
    if (n <= 0 || std::from_chars(text, text + n, size).ec != std::errc{})
        return 0;
    return size;
}

// Raises the input pipe once reads keep finding it full, and only once: a
// refusal leaves the pipe as it was, which works as well, only slower.
void widenIfKeptFull(int in, PipeWidening& w, std::size_t got)
{
    if (w.raiseTo == 0)
        return;
    w.fullReads = got >= static_cast<std::size_t>(w.capacity) ? w.fullReads + 1 : 0;
    if (w.fullReads < FULLREADS)
        return;
    (void)fcntl(in, F_SETPIPE_SZ, w.raiseTo);
    w.raiseTo = 0;
}

}  // namespace

PipeWidening planPipeWidening(int in)
{
    PipeWidening w;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISFIFO(st.st_mode))
        return w;
    w.capacity = fcntl(in, F_GETPIPE_SZ);
    const int size = std::min(INPIPESIZE, pipeMaxSize());
    if (w.capacity > 0 && size > w.capacity)
        w.raiseTo = size;
    return w;
}

CycleEnd runCycle(int in, int out, LogFile& log, const volatile std::sig_atomic_t* stop,
                  std::string_view pendDir, std::string_view runStamp, PipeWidening widening)
{
    CycleEnd end;
    // Left untouched until used: a short input keeps only the pages it
    // fills resident.
    const std::unique_ptr<char, FreeMemory> mem(
        static_cast<char*>(std::aligned_alloc(PAGE, MEMSIZE)));
    if (!mem) {
        // Nothing can be read, so nothing meant for the log can be kept.
        warn("buffers", std::strerror(ENOMEM));
        end.logFailed = true;
        return end;
    }
    char* const base = mem.get() + PAGE;  // where each read lands
    log.out.buf = base + READSIZE + PAGE;
    log.out.stop = stop;
    sizeLogWrites(log);
    Cycle c{
        {std::string(pendDir)}, runStamp, log, {out, base + READSIZE + PAGE + OUTSIZE, OUTSIZE}};
    c.out.stop = stop;
    std::size_t held = 0;  // bytes of an incomplete chunk just below base
    bool ended = false;    // the input ended, rather than a stop
    // From a stop on, reading stops and what was read is echoed only.
    while (!stopAsked(stop)) {
        flushBeforeWait(c, in);
        warnLogLoss(c.log);
        // A stop that came during the write-out ends the input here: a
        // read now would take input, or an end of input, that came after.
        if (stopAsked(stop))
            break;
        const ssize_t n = read(in, base, READSIZE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            waitReadable(in);
            continue;
        }
        // A read error ends the input just as its end does.
        if (n <= 0) {
            ended = true;
            break;
        }
        widenIfKeptFull(in, widening, static_cast<std::size_t>(n));
        c.pending.recheck = true;
        base[n] = '\0';  // where the scan for ETB and NUL stops
        const std::string_view data(base - held, held + static_cast<std::size_t>(n));
        const std::size_t done = handleBuffer(c, data, false);
        held = data.size() - done;
        std::memmove(base - held, data.data() + done, held);
    }
    base[0] = '\0';  // where the scan of the last bytes stops
    if (ended)
        handleBuffer(c, {base - held, held}, true);
    else
        echoUnfinished(c, {base - held, held});
    flushAll(c);
    releasePendingDir(c.pending);
    end.logFailed = c.log.out.lost > 0 || c.log.damaged;
    end.signal = *stop;
    return end;
}
