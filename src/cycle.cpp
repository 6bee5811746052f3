#include "cycle.hpp"

#include "marker.hpp"
#include "output.hpp"
#include "pending.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// A chunk is what one read into a 2048-byte text buffer gives: at most
// 2047 bytes, up to and including a line feed.
constexpr std::size_t CHUNKMAX = 2047;

// Reads are large so that a stream without markers costs what a copy does.
constexpr std::size_t READSIZE = std::size_t{512} * 1024;

struct Cycle {
    PendingDir pending;
    std::string_view runStamp;
    Output log;
    Output out;
};

// Position of the first c at or after from, or the size when there is none.
std::size_t findByte(std::string_view data, char c, std::size_t from)
{
    const void* hit = std::memchr(data.data() + from, c, data.size() - from);
    return hit != nullptr ? static_cast<const char*>(hit) - data.data() : data.size();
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
void handleChunk(Cycle& c, std::string_view chunk)
{
    putPiece(c.log, {chunk});
    const auto name = scanMarker(chunk);
    if (!name)
        return;
    const std::string path = pendingPath(c.pending.path, *name);
    putPiece(c.out, {"filename=", path, "\n"});
    ackPending(c.pending, *name, path, c.runStamp, c.log);
}

// Handles every whole chunk in data, which begins at a chunk start, and
// gives back where the first incomplete chunk begins.  A chunk without ETB
// and NUL cannot be a marker and is echoed as it stands, so the chunk
// boundaries are worked out only around those two bytes.
std::size_t handleBuffer(Cycle& c, std::string_view data, bool atEnd)
{
    std::size_t pos = 0;
    std::size_t etb = findByte(data, MARKERBYTE, 0);
    std::size_t nul = findByte(data, '\0', 0);
    while (pos < data.size()) {
        if (etb < pos)
            etb = findByte(data, MARKERBYTE, pos);
        if (nul < pos)
            nul = findByte(data, '\0', pos);
        const std::size_t special = std::min(etb, nul);
        if (special == data.size()) {
            const std::size_t end = atEnd ? data.size() : chunkStart(data, pos, data.size());
            putRun(c.log, data.substr(pos, end - pos));
            return end;
        }
        const std::size_t start = chunkStart(data, pos, special);
        putRun(c.log, data.substr(pos, start - pos));
        const std::size_t end = chunkEnd(data, start, atEnd);
        if (end == std::string_view::npos)
            return start;
        handleChunk(c, data.substr(start, std::min(end, nul) - start));
        pos = end;
    }
    return pos;
}

void flushAll(Cycle& c)
{
    flush(c.log);
    flush(c.out);
}

// Waits until in can be read, writing out everything buffered first if
// it would have to wait, so that what has been handled reaches the log
// and the trace at once.  Gives back a signal that ended the run, or 0.
int awaitInput(Cycle& c, int in, int sigfd)
{
    std::array<pollfd, 2> fds{{{in, POLLIN, 0}, {sigfd, POLLIN, 0}}};
    const nfds_t count = sigfd >= 0 ? 2 : 1;
    int timeout = c.log.used > 0 || c.out.used > 0 ? 0 : -1;
    if (count == 1 && timeout < 0)
        return 0;
    for (;;) {
        const int ready = poll(fds.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return 0;  // the read that follows reports on in
        }
        if (ready == 0) {
            flushAll(c);
            timeout = -1;
            continue;
        }
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                return static_cast<int>(info.ssi_signo);
        }
        return 0;
    }
}

}  // namespace

CycleEnd runCycle(int in, int out, int log, int sigfd, std::string_view pendDir,
                  std::string_view runStamp)
{
    Cycle c{{std::string(pendDir)}, runStamp, {}, {}};
    c.log.fd = log;
    c.out.fd = out;
    CycleEnd end;
    // Room for an incomplete chunk carried over plus one full read.
    std::array<char, CHUNKMAX + READSIZE> buf{};
    std::size_t held = 0;
    for (;;) {
        end.signal = awaitInput(c, in, sigfd);
        if (end.signal != 0)
            break;
        const ssize_t n = read(in, buf.data() + held, READSIZE);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the input just as its end does.
        if (n <= 0)
            break;
        held += static_cast<std::size_t>(n);
        const std::size_t done = handleBuffer(c, {buf.data(), held}, false);
        std::memmove(buf.data(), buf.data() + done, held - done);
        held -= done;
    }
    handleBuffer(c, {buf.data(), held}, true);
    flushAll(c);
    releasePendingDir(c.pending);
    end.logFailed = c.log.failed;
    return end;
}
