// Descriptors: kept above the standard ones, opened with the error as a value, polled.
#include "descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A pipe of the default 64 KiB hands over at most that per read, and
// every read costs a look-up of the log's path and a write-out besides
// the read itself.  Reads of up to 256 KiB keep pace with cat | cat, as
// 128 KiB do not.  No more than that: an unprivileged user's pipe
// buffers count against /proc/sys/fs/pipe-user-pages-soft.
constexpr int INPUT_PIPE_SIZE = 256 * 1024;

// Reads in a row that must find the pipe full before it is raised: one
// full read may be a burst, a few in a row are a producer that keeps up.
// Until then the pipe stays as it was made: an idle one never takes more
// of the user's pipe budget than under cat.
constexpr int FULL_READS = 4;

void pollWait(int fd, short events)
{
    pollfd p{fd, events, 0};
    (void)poll(&p, 1, -1);
}

// The largest pipe capacity the system grants without privilege, or 0
// when it cannot be read.  Root could ask for more; that is not needed.
int pipeMaxSize()
{
    const Opened f = openAbove("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return 0;
    char text[32];
    const ssize_t n = read(f.fd, text, sizeof text);
    (void)close(f.fd);  // read only: nothing can be lost
    int size = 0;
    if (n <= 0 || std::from_chars(text, text + n, size).ec != std::errc{})
        return 0;
    return size;
}

}  // namespace

Opened aboveStdio(int fd)
{
    if (fd < 0)
        return {-1, errno};
    if (fd > STDERR_FILENO)
        return {fd, 0};
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err = high < 0 ? errno : 0;
    (void)close(fd);  // a fresh descriptor that nothing has written through
    return {high, err};
}

Opened openAbove(const char* path, int flags, mode_t mode)
{
    return aboveStdio(open(path, flags, mode));
}

Opened openAtAbove(int dirfd, const char* path, int flags, mode_t mode)
{
    return aboveStdio(openat(dirfd, path, flags, mode));
}

bool takesBytesNow(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

bool readWouldNotWait(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

void waitWritable(int fd)
{
    pollWait(fd, POLLOUT);
}

PipeWidening planPipeWidening(int in)
{
    PipeWidening w;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISFIFO(st.st_mode))
        return w;
    w.capacity = fcntl(in, F_GETPIPE_SZ);
    const int size = std::min(INPUT_PIPE_SIZE, pipeMaxSize());
    if (w.capacity > 0 && size > w.capacity)
        w.raiseTo = size;
    return w;
}

void widenIfKeptFull(int in, PipeWidening& w, std::size_t got)
{
    if (w.raiseTo == 0)
        return;
    w.fullReads = got >= static_cast<std::size_t>(w.capacity) ? w.fullReads + 1 : 0;
    if (w.fullReads < FULL_READS)
        return;
    // A refusal leaves the pipe as it was, which works as well, only slower.
    (void)fcntl(in, F_SETPIPE_SZ, w.raiseTo);
    w.raiseTo = 0;
}

bool inputEndsSoon(int in)
{
    // At most this many bytes hold too few write-outs to pay back a
    // watch's end (a look-up costs about a microsecond, the end ten
    // milliseconds).
    constexpr off_t SHORT = off_t{16} * 1024;
    struct stat st {};
    if (fstat(in, &st) != 0)
        return true;  // nothing to read
    if (S_ISREG(st.st_mode)) {
        const off_t at = lseek(in, 0, SEEK_CUR);
        return at >= 0 && st.st_size - at <= SHORT;
    }
    if (S_ISCHR(st.st_mode))
        return st.st_rdev == makedev(1, 3);  // /dev/null
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
        return false;
    // A pipe or socket whose every writer has gone: what it holds is all.
    pollfd p{in, POLLIN | POLLRDHUP, 0};
    int queued = 0;
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0 &&
           ioctl(in, FIONREAD, &queued) == 0 && queued <= SHORT;
}
