#include "output.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>

namespace {

// Writes every byte of the vectors, resuming after short writes.  An
// interrupted write is not retried: the interruption is the sign that
// the run is to end, and a write that blocks must not hold it up.
bool writeAll(Output& out, iovec* iov, int count)
{
    while (count > 0) {
        const ssize_t n = writev(out.fd, iov, count);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                out.stalled = true;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Once a write was interrupted, fd is written only when it can take bytes
// without waiting; the rest is dropped.
bool takesBytesNow(const Output& out)
{
    if (!out.stalled)
        return true;
    pollfd p{out.fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Writes the buffered bytes followed by extra in one call.
bool writeThrough(Output& out, std::string_view extra)
{
    std::array<iovec, 2> iov{};
    int count = 0;
    if (out.used > 0)
        iov[count++] = {out.buf, out.used};
    if (!extra.empty())
        iov[count++] = {const_cast<char*>(extra.data()), extra.size()};
    const bool written = takesBytesNow(out) && writeAll(out, iov.data(), count);
    if (!written)
        out.failed = true;
    out.used = 0;
    return written;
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
