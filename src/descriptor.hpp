#pragma once

// Descriptors: kept above the standard ones, opened with the error as a
// value, polled without waiting; and what a file is (FileId).

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// A file known by what it is rather than by its name: the same device
// and inode are the same file, under whatever name or descriptor.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of the file that st describes.
inline FileId fileIdOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

// A descriptor, or the error number of the call that could not make one.
struct Opened {
    int fd = -1;
    int err = 0;  // 0 when fd is open
};

// fd, just made by the call that gave it, itself, or, when it is one of
// the standard descriptors 0 to 2 (one of them was closed at start), a
// copy above them, with fd closed.  Whatever took a standard descriptor's
// place would be read as the input or written as the trace.  A negative
// fd gives the error number of that call, still in errno; a copy that
// cannot be made, its own.
Opened aboveStdio(int fd);

// open(2) and openat(2), the descriptor kept above 2.
Opened openAbove(const char* path, int flags, mode_t mode = 0);
Opened openAtAbove(int dirfd, const char* path, int flags, mode_t mode = 0);

// Whether fd takes bytes now, without waiting.
bool takesBytesNow(int fd);

// Whether a read of fd would not wait: it has input, its end or an error.
bool readWouldNotWait(int fd);

// Waits until fd takes bytes, or a signal comes.  A failed wait only
// means that the caller tries again.  (The wait for input is the stop's:
// waitTakingStops.)
void waitWritable(int fd);

// Called once at start: whether the input is whole and short already (a
// short file, /dev/null, a pipe or socket whose writers have all gone
// with little in it, no input at all), so that the run ends within a few
// write-outs.
bool inputEndsSoon(int in);
