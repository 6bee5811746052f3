// The whole-piece writer of one descriptor: its buffer and its write-out.
#include "output.hpp"

#include "descriptor.hpp"
#include "stop.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// What a write could not write, and why.
struct Unwritten {
    std::size_t bytes = 0;
    int err = 0;
};

// Writes every byte of the vectors, resuming after short writes, signals
// and EAGAIN.  After a stop, a write that would wait is not made, and one
// that a stop cuts short is the last (EINTR): the stop must not be held up
// by a slow reader.
Unwritten writeAll(Output& out, iovec* iov, int count)
{
    std::size_t left = 0;
    for (int i = 0; i < count; ++i)
        left += iov[i].iov_len;
    while (left > 0) {
        if (out.cutOff || (stopAsked() && !takesBytesNow(out.fd))) {
            out.cutOff = true;
            return {left, EINTR};
        }
        const ssize_t n = writev(out.fd, iov, count);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            const bool refused = errno == EAGAIN;
            if (stopAsked()) {
                out.cutOff = true;
                return {left, EINTR};
            }
            if (refused)
                waitWritable(out.fd);
            continue;
        }
        if (n < 0)
            return {left, errno};
        if (n == 0)
            return {left, ENOSPC};  // nothing more taken, as a full device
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
        if (left > 0 && stopAsked()) {
            out.cutOff = true;  // cut short by the stop
            return {left, EINTR};
        }
    }
    return {};
}

// The size of a piece made of the given parts.
std::size_t pieceSize(std::initializer_list<std::string_view> parts)
{
    std::size_t total = 0;
    for (const auto part : parts)
        total += part.size();
    return total;
}

}  // namespace

Output makeOutput(int fd, std::span<char> buf)
{
    Output out;
    out.fd = fd;
    out.buf = buf.data();
    out.cap = buf.size();
    return out;
}

void retarget(Output& out, int fd, std::size_t cap)
{
    out.fd = fd;
    out.cap = cap;
}

int outputFd(const Output& out)
{
    return out.fd;
}

std::size_t writeSize(const Output& out)
{
    return out.cap;
}

std::size_t bufferedBytes(const Output& out)
{
    return out.used;
}

std::uint64_t lostBytes(const Output& out)
{
    return out.lost;
}

int lossReason(const Output& out)
{
    return out.err;
}

bool fits(const Output& out, std::size_t bytes)
{
    return bytes <= out.cap - out.used;
}

void append(Output& out, std::string_view bytes)
{
    if (bytes.empty())
        return;
    std::memcpy(out.buf + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
}

std::string_view takeBuffered(Output& out)
{
    const std::string_view buffered(out.buf, out.used);
    out.used = 0;
    return buffered;
}

void putBack(Output& out, std::size_t bytes)
{
    out.used = bytes;
}

int writeOut(Output& out, std::string_view first, std::string_view second)
{
    std::array<iovec, 2> iov{};
    int count = 0;
    if (!first.empty())
        iov[count++] = {const_cast<char*>(first.data()), first.size()};
    if (!second.empty())
        iov[count++] = {const_cast<char*>(second.data()), second.size()};
    const Unwritten u = writeAll(out, iov.data(), count);
    if (u.bytes == 0)
        return 0;
    noteLoss(out, u.bytes, u.err);
    return u.err;
}

void noteLoss(Output& out, std::size_t bytes, int err)
{
    out.lost += bytes;
    if (out.err == 0)
        out.err = err;
}

int writeOutBuffered(void* out, std::string_view extra)
{
    auto& o = *static_cast<Output*>(out);
    return writeOut(o, takeBuffered(o), extra);
}

void putPiece(Output& out, std::initializer_list<std::string_view> parts, WriteOut writer,
              void* owner)
{
    const std::size_t total = pieceSize(parts);
    if (!fits(out, total))
        flush(out, writer, owner);
    if (total > out.cap) {
        for (const auto part : parts)
            writer(owner, part);
        return;
    }
    for (const auto part : parts)
        append(out, part);
}

// cppcheck-suppress constParameter ; the owner's write-out empties it
int flush(Output& out, WriteOut writer, void* owner)
{
    return out.used == 0 ? 0 : writer(owner, {});
}

void putPiece(Output& out, std::initializer_list<std::string_view> parts)
{
    putPiece(out, parts, writeOutBuffered, &out);
}

int flush(Output& out)
{
    return flush(out, writeOutBuffered, &out);
}
