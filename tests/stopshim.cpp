// A test-only library, preloaded into a run (LD_PRELOAD), that puts a
// stop between the read loop's look at the stop and its read of the
// input: at the input's read number STOPSHIM_READ (from 1), the read
// raises SIGINT before it is passed on.  When the signal's handler has
// run by then (it was not blocked, so it ran at once), the producer writes
// LATE into the input before the read goes on, as a producer does that
// goes on writing after its reader took the stop: a run that reads after
// the handler has run takes it.  A signal held at that moment is taken
// only after the read, and LATE is never written.

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void*, size_t);

// A writer of the input pipe of the run's own, opened before the run
// starts (and confines itself), as the producer's end.
int producer = -1;
long reads = 0;

__attribute__((constructor)) void openProducer()
{
    producer = open("/proc/self/fd/0", O_WRONLY | O_CLOEXEC);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count)
{
    static const auto real = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    const char* const at = std::getenv("STOPSHIM_READ");
    if (fd == STDIN_FILENO && at != nullptr && ++reads == std::strtol(at, nullptr, 10)) {
        sigset_t mask;
        sigprocmask(SIG_BLOCK, nullptr, &mask);
        const bool taken = sigismember(&mask, SIGINT) == 0;
        // Delivered before kill returns when not blocked, as raise is.
        kill(getpid(), SIGINT);
        if (taken && producer >= 0)
            (void)!write(producer, "LATE\n", 5);
    }
    return real(fd, buf, count);
}
