// ackSweep: copies its input into the acknowledgement log and settles the
// pending file that each marker line names.
//
// Failure policy: only a log that cannot be opened stops the run (exit
// 255).  A run whose log lost any byte, through a failed write or a failed
// close, still reads its input to the end and then exits 255.  Trace lines
// that cannot be written (standard output closed) are dropped and change
// nothing else.  SIGTERM, SIGINT and SIGHUP end the input: what was read is
// handled, the log is written out and closed, and the process then ends
// by the same signal.

#include "cycle.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Fixed at build time; see ACKSWEEP_ACKLOG and ACKSWEEP_PENDDIR.
constexpr char ACKLOG[] = ACKSWEEP_ACKLOG;
constexpr char PENDDIR[] = ACKSWEEP_PENDDIR;

constexpr int EXITFAILURE = 255;

// Opens the log for appending as fopen(..., "a") would.  The descriptor is
// kept above 2: were one of the standard descriptors closed at start, the
// log would otherwise take its place and receive the input or the trace.
int openLog()
{
    const int fd = open(ACKLOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)close(fd);
    return high;
}

// The one time stamp of the run: local time at start-up, month first.
void formatRunStamp(char* stamp, std::size_t size)
{
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        local = std::tm{};
    std::snprintf(stamp, size, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d:%2.2d", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

// Signals that end the input arrive through a descriptor, so the read loop
// sees them between chunks and never loses what it has read.  A signal
// ignored at start (nohup, a background job) stays ignored.  Without the
// descriptor they keep their default action.
int catchStopSignals(sigset_t* set)
{
    sigemptyset(set);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(set, sig);
    }
    if (sigprocmask(SIG_BLOCK, set, nullptr) != 0)
        return -1;
    const int fd = signalfd(-1, set, SFD_CLOEXEC);
    if (fd < 0)
        sigprocmask(SIG_UNBLOCK, set, nullptr);
    return fd;
}

// Ends the process by sig with its default action, as if never caught.
void endBySignal(int sig, const sigset_t* set)
{
    std::signal(sig, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, set, nullptr);
    raise(sig);
}

}  // namespace

int main()
{
    // A reader of the trace that goes away must not take the log with it.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    const int sigfd = catchStopSignals(&stopSignals);

    const int log = openLog();
    if (log < 0) {
        char msg[sizeof ACKLOG + 64];
        const int len = std::snprintf(msg, sizeof msg, "Unable to open %s for writing \n", ACKLOG);
        (void)write(STDOUT_FILENO, msg, static_cast<std::size_t>(len));
        return EXITFAILURE;
    }
    char runStamp[64];
    formatRunStamp(runStamp, sizeof runStamp);

    const CycleEnd end = runCycle(STDIN_FILENO, STDOUT_FILENO, log, sigfd, PENDDIR, runStamp);
    (void)close(STDIN_FILENO);
    const bool logWhole = close(log) == 0 && !end.logFailed;
    if (end.signal != 0 && logWhole)
        endBySignal(end.signal, &stopSignals);
    return logWhole ? 0 : EXITFAILURE;
}
