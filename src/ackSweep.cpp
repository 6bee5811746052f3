// ackSweep: copies its input into the acknowledgement log and settles the
// pending file that each marker line names.
//
// Failure policy: only a log that cannot be opened stops the run (exit
// 255).  A run whose log lost any byte, through a failed write or a failed
// close, still reads its input to the end and then exits 255.  Trace lines
// that cannot be written (standard output closed) are dropped and change
// nothing else.  SIGTERM, SIGINT and SIGHUP end the input, whatever blocks
// at that moment: what was read is handled, the log is written out if it
// takes its bytes, and the process then ends by the same signal.

#include "cycle.hpp"
#include "pending.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// Fixed at build time; see ACKSWEEP_ACKLOG and ACKSWEEP_PENDDIR.
constexpr char ACKLOG[] = ACKSWEEP_ACKLOG;
constexpr char PENDDIR[] = ACKSWEEP_PENDDIR;

constexpr int EXITFAILURE = 255;

// The first stop signal that arrived, or 0.  Set by onStop only.
volatile std::sig_atomic_t stopSignal = 0;

// Records the signal and, as a read, write or open that was about to
// block when it came would miss it, interrupts whatever blocks once a
// second from now on (onTick).
void onStop(int sig)
{
    if (stopSignal == 0)
        stopSignal = sig;
    alarm(1);
}

void onTick(int /*sig*/)
{
    if (stopSignal != 0)
        alarm(1);
}

// Installed without SA_RESTART, so that a blocked read, write or open
// returns EINTR and the run decides.  A signal ignored at start (nohup, a
// background job) stays ignored; one blocked at start is unblocked, as a
// service manager that sends it expects.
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
    // An alarm kept across exec would interrupt writes as a stop signal does.
    alarm(0);
    struct sigaction tick {};
    tick.sa_handler = onTick;
    sigemptyset(&tick.sa_mask);
    (void)sigaction(SIGALRM, &tick, nullptr);  // fails only for a bad signal number
    (void)sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

// Ends the process by sig with its default action, as if never caught.
void endBySignal(int sig)
{
    alarm(0);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

// Opens the log for appending as fopen(..., "a") would.  Opening a FIFO
// without a reader blocks; a stop signal interrupts it.
int openLog()
{
    return aboveStdio(open(ACKLOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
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

    const int log = openLog();
    if (stopSignal != 0) {
        // Nothing has been read, so there is nothing to hand on.
        if (log >= 0)
            (void)close(log);
        endBySignal(stopSignal);
        return EXITFAILURE;
    }
    if (log < 0) {
        char msg[sizeof ACKLOG + 64];
        const int len = std::snprintf(msg, sizeof msg, "Unable to open %s for writing \n", ACKLOG);
        (void)write(STDOUT_FILENO, msg, static_cast<std::size_t>(len));
        return EXITFAILURE;
    }
    char runStamp[64];
    formatRunStamp(runStamp, sizeof runStamp);

    const CycleEnd end = runCycle(STDIN_FILENO, STDOUT_FILENO, log, &stopSignal, PENDDIR, runStamp);
    (void)close(STDIN_FILENO);
    const bool logWhole = close(log) == 0 && !end.logFailed;
    if (end.signal != 0 && logWhole)
        endBySignal(end.signal);
    return logWhole ? 0 : EXITFAILURE;
}
