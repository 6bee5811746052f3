// ackSweep: copies its input into the acknowledgement log and settles the
// pending file that each marker line names.
//
// Failure policy: only a log that cannot be opened stops the run (exit
// 255).  A run whose log lost any byte, through a failed write or a failed
// close, still reads its input to the end and then exits 255.  Trace lines
// that cannot be written (standard output closed) are dropped and change
// nothing else.  SIGTERM, SIGINT and SIGHUP end the input, whatever blocks
// at that moment: the marker in hand is settled, the rest of what was read
// is only echoed, the log is written out as far as it takes its bytes at
// once, and the process then ends by the same signal.  Any
// other signal that is caught or ignored changes nothing: the call it
// interrupts is resumed.  What went wrong is told on standard error.

#include "cycle.hpp"
#include "logfile.hpp"
#if ACKSWEEP_CONFINE
#include "confine.hpp"
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Fixed at build time; see ACKSWEEP_ACKLOG and ACKSWEEP_PENDDIR.
constexpr char ACKLOG[] = ACKSWEEP_ACKLOG;
constexpr char PENDDIR[] = ACKSWEEP_PENDDIR;

// A durable build syncs the log before each removal.
constexpr bool DURABLE = ACKSWEEP_DURABLE;

constexpr int EXITFAILURE = 255;

// The first stop signal that arrived, or 0.  Set by onStop only.
volatile std::sig_atomic_t stopSignal = 0;

// Set by onWayChange when a directory on the way of the log's path
// changed: the next write-out looks the path up.
volatile std::sig_atomic_t logPathChanged = 1;

void onWayChange(int /*sig*/)
{
    logPathChanged = 1;
}

// Records the signal and, as a read, write or open that was about to
// block when it came would miss it, interrupts whatever blocks once a
// second from now on (onTick).
void onStop(int sig)
{
    if (stopSignal == 0)
        stopSignal = sig;
    alarm(1);
}

// Only the alarm that onStop armed means anything; a SIGALRM from outside
// before a stop merely interrupts a call, which is then resumed.
void onTick(int /*sig*/)
{
    if (stopSignal != 0)
        alarm(1);
}

// Installed without SA_RESTART, so that a blocked read, write or open
// returns EINTR and the run decides: it stops if a stop was asked and
// resumes the call otherwise.  A stop signal ignored at start (nohup, a
// background job) stays ignored; one blocked at start is unblocked, as a
// service manager that sends it expects.  SIGALRM is the run's own tick,
// whatever the parent left: its disposition, its mask bit and any alarm
// or interval timer kept across exec.
void catchStopSignals()
{
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    sigset_t caught;
    sigemptyset(&caught);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // Should either call fail, the signal keeps its default action.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN &&
            sigaction(sig, &stop, nullptr) == 0)
            sigaddset(&caught, sig);
    }
    const itimerval none{};
    (void)setitimer(ITIMER_REAL, &none, nullptr);  // fails only for a bad timer
    struct sigaction tick {};
    tick.sa_handler = onTick;
    sigemptyset(&tick.sa_mask);
    (void)sigaction(SIGALRM, &tick, nullptr);  // fails only for a bad signal number
    sigaddset(&caught, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

// Ends the process by sig with its default action, as if never caught.
void endBySignal(int sig)
{
    alarm(0);
    std::signal(sig, SIG_DFL);
    raise(sig);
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

}  // namespace

int main()
{
    // A reader of the trace that goes away must not take the log with it.
    std::signal(SIGPIPE, SIG_IGN);
    // A write cut short by the file-size limit is a failed write, not the
    // end of the process: the files after it stay pending.
    std::signal(SIGXFSZ, SIG_IGN);
    catchStopSignals();

    LogFile log;
    log.durable = DURABLE;
    const int fd = openLog(log, ACKLOG, &stopSignal);
    const int openErr = errno;
    if (stopSignal != 0) {
        // Nothing has been read, so there is nothing to hand on.
        if (fd >= 0)
            (void)close(fd);
        endBySignal(stopSignal);
        return EXITFAILURE;
    }
    if (fd < 0) {
        char msg[sizeof ACKLOG + 64];
        const int len = std::snprintf(msg, sizeof msg, "Unable to open %s for writing \n", ACKLOG);
        (void)!write(STDOUT_FILENO, msg, static_cast<std::size_t>(len));
        warn(ACKLOG, std::strerror(openErr));
        return EXITFAILURE;
    }
    const PipeWidening widening = planPipeWidening(STDIN_FILENO);
    // SIGIO only tells that the log's way changed; calls it interrupts go
    // on.  Installed before the watch that sends it.
    struct sigaction wayChange {};
    wayChange.sa_handler = onWayChange;
    wayChange.sa_flags = SA_RESTART;
    sigemptyset(&wayChange.sa_mask);
    if (sigaction(SIGIO, &wayChange, nullptr) == 0)
        watchLogPath(log, &logPathChanged);
    char runStamp[64];
    formatRunStamp(runStamp, sizeof runStamp);
#if ACKSWEEP_CONFINE
    // The last step before the input is read: from here on the kernel
    // holds the run to what it does, whatever a bug in it would do.
    confine(ACKLOG, log.regular, PENDDIR);
#endif

    const CycleEnd end =
        runCycle(STDIN_FILENO, STDOUT_FILENO, log, &stopSignal, PENDDIR, runStamp, widening);
    (void)close(STDIN_FILENO);
    const bool logWhole = closeLog(log) && !end.logFailed;
    if (end.signal != 0 && logWhole)
        endBySignal(end.signal);
    return logWhole ? 0 : EXITFAILURE;
}
