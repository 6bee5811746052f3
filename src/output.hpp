#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

struct LogFile;

// A buffered output descriptor that is written only in whole pieces: a
// piece (a chunk, a record, a run of whole chunks) never straddles two
// write calls unless the kernel itself cuts a write short.  Appenders that
// share the log therefore interleave between pieces, never inside one.
//
// A write cut short by a signal, or refused for now (EAGAIN), is resumed
// unless a stop was asked.  From a stop on, fd gets only what it takes
// without waiting, and once a write is cut short, nothing more.
struct Output {
    int fd = -1;
    char* buf = nullptr;  // room for cap bytes, owned by the caller
    std::size_t cap = 0;  // the most one buffered write holds
    std::size_t used = 0;
    const volatile std::sig_atomic_t* stop = nullptr;  // non-zero once a stop was asked
    std::uint64_t lost = 0;                            // bytes meant for fd that were not written
    int err = 0;                                       // why the first of them were not
    bool cutOff = false;  // a stop cut a write short: fd gets nothing more
    // A log whose path each write-out looks up first (followLog), or null.
    LogFile* follows = nullptr;
};

// Appends one piece made of the given parts, writing out what is buffered
// first when the piece would not fit.
void putPiece(Output& out, std::initializer_list<std::string_view> parts);

// Appends a run of whole chunks of any size; a run of half the buffer or
// more goes out at once, together with what is buffered, in one call.
void putRun(Output& out, std::string_view run);

// Writes out everything buffered and tells whether all of it was written.
// Bytes that cannot be written are counted in out.lost and dropped, so
// memory stays bounded.
bool flush(Output& out);

// Whether a stop signal has been caught: what an interrupted call means.
bool stopAsked(const volatile std::sig_atomic_t* stop);

// "ackSweep: SUBJECT: REASON" on standard error, in one write, if standard
// error takes it at once; otherwise it is dropped, and so it is when
// standard error was closed at start.
void warn(std::string_view subject, std::string_view reason);
