#include "output.hpp"

#include "logfile.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Whether fd takes bytes now, without waiting: once a stop was asked, an
// output is written only then, and a diagnostic always.
bool takesBytesNow(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// A descriptor that refused bytes for now (non-blocking, its reader
// behind) is waited for.  The wait is a poll that a stop interrupts;
// its failure only means that the write is tried again.
void waitWritable(const Output& out)
{
    pollfd p{out.fd, POLLOUT, -1};
    (void)poll(&p, 1, -1);
}

void noteLoss(Output& out, std::size_t bytes, int err)
{
    out.lost += bytes;
    if (out.err == 0)
        out.err = err;
}

// Writes every byte of the vectors, resuming after short writes, signals
// and EAGAIN, and gives back how many bytes it could not write.  After a
// stop, a write that would wait is not made, and one that a stop cuts
// short is the last: the stop must not be held up by a slow reader.
std::size_t writeAll(Output& out, iovec* iov, int count)
{
    std::size_t left = 0;
    for (int i = 0; i < count; ++i)
        left += iov[i].iov_len;
    while (left > 0) {
        const bool stopping = stopAsked(out.stop);
        if (out.cutOff || (stopping && !takesBytesNow(out.fd))) {
            out.cutOff = true;
            return left;
        }
        const ssize_t n = writev(out.fd, iov, count);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (stopAsked(out.stop)) {
                out.cutOff = true;
                return left;
            }
            if (errno == EAGAIN)
                waitWritable(out);
            continue;
        }
        if (n <= 0)
            return left;  // errno says why (0: nothing more taken, as a full device)
        auto done = static_cast<std::size_t>(n);
        left -= done;
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
        if (left > 0 && stopAsked(out.stop)) {
            out.cutOff = true;  // cut short by the stop
            return left;
        }
    }
    return 0;
}

// Writes held followed by extra in one call.
bool writeBoth(Output& out, std::string_view held, std::string_view extra)
{
    std::array<iovec, 2> iov{};
    int count = 0;
    if (!held.empty())
        iov[count++] = {const_cast<char*>(held.data()), held.size()};
    if (!extra.empty())
        iov[count++] = {const_cast<char*>(extra.data()), extra.size()};
    errno = 0;
    const std::size_t unwritten = writeAll(out, iov.data(), count);
    if (unwritten > 0)
        noteLoss(out, unwritten, out.cutOff ? EINTR : (errno != 0 ? errno : ENOSPC));
    return unwritten == 0;
}

// Writes bytes in writes of at most cap, each ending after a line feed
// where one lies within reach, so that lines stay whole among other
// writers: what was gathered for a regular file, when the log's path has
// come to name a FIFO or a socket.
bool writeInLines(Output& out, std::string_view bytes)
{
    bool whole = true;
    while (!bytes.empty()) {
        std::size_t n = std::min(bytes.size(), out.cap);
        const std::size_t lf = bytes.substr(0, n).rfind('\n');
        if (n < bytes.size() && lf != std::string_view::npos)
            n = lf + 1;
        whole = writeBoth(out, bytes.substr(0, n), {}) && whole;
        bytes.remove_prefix(n);
    }
    return whole;
}

// One write-out: the buffered bytes followed by extra, in one call, into
// the file that a followed log's path names at this moment.
bool writeThrough(Output& out, std::string_view extra)
{
    const std::string_view held(out.buf, out.used);
    out.used = 0;
    if (out.follows != nullptr && !followLog(*out.follows)) {
        noteLoss(out, held.size() + extra.size(), errno);
        return false;
    }
    if (held.size() + extra.size() > out.cap && out.follows != nullptr &&
        out.follows->smallWrites) {
        const bool heldWhole = writeInLines(out, held);
        return writeInLines(out, extra) && heldWhole;
    }
    return writeBoth(out, held, extra);
}

void append(Output& out, std::string_view bytes)
{
    if (bytes.empty())
        return;
    std::memcpy(out.buf + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}

}  // namespace

void putPiece(Output& out, std::initializer_list<std::string_view> parts)
{
    std::size_t total = 0;
    for (const auto part : parts)
        total += part.size();
    if (total > out.cap - out.used)
        flush(out);
    if (total > out.cap) {
        // Only a record of a very long path, into a log that takes small
        // writes, is larger than the buffer; no write of that size would
        // stay whole among other appenders, so it goes out part by part.
        for (const auto part : parts)
            writeThrough(out, part);
        return;
    }
    for (const auto part : parts)
        append(out, part);
}

void putRun(Output& out, std::string_view run)
{
    // A long run is not copied first: with what is buffered it goes out in
    // one call, as it would soon anyway (a pipe's reads are short).
    if (run.size() >= out.cap / 2 || run.size() > out.cap - out.used)
        writeThrough(out, run);
    else
        append(out, run);
}

bool flush(Output& out)
{
    return out.used == 0 || writeThrough(out, {});
}

bool stopAsked(const volatile std::sig_atomic_t* stop)
{
    return stop != nullptr && *stop != 0;
}

void warn(std::string_view subject, std::string_view reason)
{
    // Made without allocating: it may tell that memory ran out.  One line
    // of at most PIPE_BUF bytes, cut short if need be.
    std::array<char, PIPE_BUF> line{};
    std::size_t len = 0;
    for (const std::string_view part :
         {std::string_view("ackSweep: "), subject, std::string_view(": "), reason}) {
        const std::size_t n = std::min(part.size(), line.size() - 1 - len);
        std::memcpy(line.data() + len, part.data(), n);
        len += n;
    }
    line[len++] = '\n';
    // A diagnostic never holds the run up: what standard error does not
    // take at once is dropped.  Its flags are shared with other processes
    // and stay as they are.  A socket is sent to without waiting; anything
    // else gets the line only when poll says it takes bytes now, in one
    // write of at most PIPE_BUF bytes, which a pipe with room takes whole
    // without waiting.  Standard error closed at start stays closed.
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        (void)send(STDERR_FILENO, line.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    if (takesBytesNow(STDERR_FILENO))
        (void)!write(STDERR_FILENO, line.data(), len);
}
