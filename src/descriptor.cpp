// Descriptors: kept above the standard ones, opened with the error as a value, polled.
#include "descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

void pollWait(int fd, short events)
{
    pollfd p{fd, events, 0};
    (void)poll(&p, 1, -1);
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
