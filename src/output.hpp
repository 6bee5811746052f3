#pragma once

// A buffered output descriptor that is written only in whole pieces: a
// piece (a chunk, a record, a run of whole chunks) never straddles two
// write calls unless the kernel itself cuts a write short.  Appenders that
// share a file therefore interleave between pieces, never inside one.
//
// A write cut short by a signal, or refused for now (EAGAIN), is resumed
// unless a stop was asked.  From a stop on, fd gets only what it takes
// without waiting, and once a write is cut short, nothing more.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

struct Output {
    int fd = -1;
    char* buf = nullptr;  // room for cap bytes, owned by the caller
    std::size_t cap = 0;  // the most that one buffered write-out holds
    std::size_t used = 0;
    std::uint64_t lost = 0;  // bytes meant for fd that were not written
    int err = 0;             // why the first of them were not
    bool cutOff = false;     // a stop cut a write short: fd gets nothing more
};

// An output on fd that buffers in buf.
Output makeOutput(int fd, std::span<char> buf);

// Points the output at fd, writing out at most cap bytes of its buffer at
// a time; cap is no more than the buffer's size.
void retarget(Output& out, int fd, std::size_t cap);

// The descriptor written to, and the most that one write-out holds.
int outputFd(const Output& out);
std::size_t writeSize(const Output& out);

// How many bytes the buffer holds.
std::size_t bufferedBytes(const Output& out);

// The bytes lost so far, and why the first of them were.
std::uint64_t lostBytes(const Output& out);
int lossReason(const Output& out);

// Whether bytes more fit in the buffer beside what it holds.
bool fits(const Output& out, std::size_t bytes);

// Copies bytes into the buffer, which must have room for them.
void append(Output& out, std::string_view bytes);

// What the buffer holds, taken out of it: the view stays valid until the
// next append.
std::string_view takeBuffered(Output& out);

// Puts the first bytes of what takeBuffered last gave back into the
// buffer, to go out again; nothing was appended since.
void putBack(Output& out, std::size_t bytes);

// Writes first followed by second in one call, resumed as need be; gives
// 0 when all of it was written, else the error number of what was not,
// which is counted lost.
int writeOut(Output& out, std::string_view first, std::string_view second);

// Counts bytes that could not be written, and err as the reason when they
// are the first.
void noteLoss(Output& out, std::size_t bytes, int err);

// A write-out: what the buffer holds, taken out of it, followed by extra,
// in one call, as the output's owner makes it (the log looks its path up
// first).  Gives 0, or the error number with the bytes counted lost.
using WriteOut = int (*)(void* owner, std::string_view extra);

// The output's own write-out, owner being the Output itself: writeOut of
// what is buffered and extra.
int writeOutBuffered(void* out, std::string_view extra);

// Appends one piece made of the given parts, writing out what is buffered
// first when the piece would not fit; a piece larger than the buffer goes
// out part by part.  Every write-out is writer's, called with owner.
void putPiece(Output& out, std::initializer_list<std::string_view> parts, WriteOut writer,
              void* owner);

// Writes out everything buffered by writer, unless nothing is; gives 0
// when all of it was written, else the error number.  Bytes that cannot
// be written are counted lost and dropped, so memory stays bounded.
int flush(Output& out, WriteOut writer, void* owner);

// The same with the output's own write-out.
void putPiece(Output& out, std::initializer_list<std::string_view> parts);
int flush(Output& out);
