// A test-only library, preloaded into a run (LD_PRELOAD), that puts a
// stop between the read loop's look at the stop and its read of the
// input: at the input's read number STOPSHIM_READ (from 1), the read
// raises SIGINT before it is passed on.  When the signal's handler has
// run by then (it was not blocked, so it ran at once), the producer writes
// LATE into the input before the read goes on, as a producer does that
// goes on writing after its reader took the stop: a run that reads after
// the handler has run takes it.  A signal held at that moment is taken
// only after the read, and LATE is never written.
//
// The same at the open of the log at start, STOPSHIM_OPEN (by its path,
// or by its last part beneath a directory's descriptor), with SIGTERM:
// when its handler has run by then, "late open" is told on standard
// error before the open goes on.

// The shim's read is a definition of its own: a hardened build's
// fortified headers, which clang takes as defining read inline, would
// clash with it.
#undef _FORTIFY_SOURCE

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);
using OpenCall = int (*)(const char*, int, ...);
using OpenAtCall = int (*)(int, const char*, int, ...);

// A writer of the input pipe of the run's own, opened before the run
// starts (and confines itself), as the producer's end.
int producer = -1;
long reads = 0;

__attribute__((constructor)) void openProducer()
{
    producer = open("/proc/self/fd/0", O_WRONLY | O_CLOEXEC);
}

// Raises sig and tells whether its handler has run by the time kill
// returns: it is delivered before then when it is not blocked.
bool stopTaken(int sig)
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    const bool taken = sigismember(&mask, sig) == 0;
    kill(getpid(), sig);
    return taken;
}

// At the open of STOPSHIM_OPEN: by its whole path, or by its last part
// beneath a directory's descriptor.
void atLogOpen(int dirfd, const char* path)
{
    const char* const log = std::getenv("STOPSHIM_OPEN");
    if (log == nullptr)
        return;
    const char* const slash = std::strrchr(log, '/');
    const char* const name = dirfd == AT_FDCWD || slash == nullptr ? log : slash + 1;
    if (std::strcmp(path, name) == 0 && stopTaken(SIGTERM))
        (void)!write(STDERR_FILENO, "late open\n", 10);
}

mode_t modeOf(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int openAs(const char* call, const char* path, int flags, va_list ap)
{
    const auto real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, call));
    const mode_t mode = modeOf(flags, ap);
    atLogOpen(AT_FDCWD, path);
    return real(path, flags, mode);
}

int openAtAs(const char* call, int dirfd, const char* path, int flags, va_list ap)
{
    const auto real = reinterpret_cast<OpenAtCall>(dlsym(RTLD_NEXT, call));
    const mode_t mode = modeOf(flags, ap);
    atLogOpen(dirfd, path);
    return real(dirfd, path, flags, mode);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count)
{
    static const auto real = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    const char* const at = std::getenv("STOPSHIM_READ");
    if (fd == STDIN_FILENO && at != nullptr && ++reads == std::strtol(at, nullptr, 10) &&
        stopTaken(SIGINT) && producer >= 0)
        (void)!write(producer, "LATE\n", 5);
    return real(fd, buf, count);
}

extern "C" int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = openAs("open", path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = openAs("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = openAtAs("openat", dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = openAtAs("openat64", dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}
