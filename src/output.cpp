#include "output.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace {

// Writes every byte of the vectors, resuming after short writes.
bool writeAll(int fd, iovec* iov, int count)
{
    while (count > 0) {
        const ssize_t n = writev(fd, iov, count);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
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

// Writes the buffered bytes followed by extra in one call.
void writeThrough(Output& out, std::string_view extra)
{
    std::array<iovec, 2> iov{};
    int count = 0;
    if (out.used > 0)
        iov[count++] = {out.buf.data(), out.used};
    if (!extra.empty())
        iov[count++] = {const_cast<char*>(extra.data()), extra.size()};
    if (!writeAll(out.fd, iov.data(), count))
        out.failed = true;
    out.used = 0;
}

void append(Output& out, std::string_view bytes)
{
    if (bytes.empty())
        return;
    std::memcpy(out.buf.data() + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}

}  // namespace

void putPiece(Output& out, std::initializer_list<std::string_view> parts)
{
    std::size_t total = 0;
    for (const auto part : parts)
        total += part.size();
    if (total > out.buf.size() - out.used)
        flush(out);
    if (total > out.buf.size()) {
        // Larger than any record or chunk can be; it goes out part by part.
        for (const auto part : parts)
            writeThrough(out, part);
        return;
    }
    for (const auto part : parts)
        append(out, part);
}

void putRun(Output& out, std::string_view run)
{
    if (run.size() > out.buf.size() - out.used)
        writeThrough(out, run);
    else
        append(out, run);
}

void flush(Output& out)
{
    if (out.used > 0)
        writeThrough(out, {});
}
