#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

// A buffered output descriptor that is written only in whole pieces: a
// piece (a chunk, a record, a run of whole chunks) never straddles two
// write calls unless the kernel itself cuts a write short.  Appenders that
// share the log therefore interleave between pieces, never inside one.
struct Output {
    int fd = -1;
    char* buf = nullptr;  // room for cap bytes, owned by the caller
    std::size_t cap = 0;  // the most one buffered write holds
    std::size_t used = 0;
    bool failed = false;   // some bytes meant for fd were not written
    bool stalled = false;  // a write was interrupted; fd now gets only what it takes at once
};

// Appends one piece made of the given parts, writing out what is buffered
// first when the piece would not fit.
void putPiece(Output& out, std::initializer_list<std::string_view> parts);

// Appends a run of whole chunks of any size; a run of half the buffer or
// more goes out at once, together with what is buffered, in one call.
void putRun(Output& out, std::string_view run);

// Writes out everything buffered and tells whether all of it was written.
// A failure sets out.failed and drops the buffered bytes, so memory stays
// bounded.
bool flush(Output& out);
