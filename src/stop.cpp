// The signals the run sets, and the stop: SIGTERM, SIGINT or SIGHUP ends the input.
#include "stop.hpp"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The first stop signal that arrived, or 0: the run's one global, as only
// a signal handler's flag can be.
volatile std::sig_atomic_t stopped = 0;

// Records the signal and, as a read, write or open that was about to
// block when it came would miss it, interrupts whatever blocks once a
// second from now on (onTick).
void onStop(int sig)
{
    if (stopped == 0)
        stopped = sig;
    alarm(1);
}

// Only the alarm that onStop armed means anything; a SIGALRM from outside
// before a stop merely interrupts a call, which is then resumed.
void onTick(int /*sig*/)
{
    if (stopped != 0)
        alarm(1);
}

}  // namespace

void setSignalDispositions()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A reader of the trace that goes away must not take the log with it.
    (void)sigaction(SIGPIPE, &ignore, nullptr);  // fails only for a bad signal number
    // A write cut short by the file-size limit is a failed write, not the
    // end of the process: the files after it stay pending.
    (void)sigaction(SIGXFSZ, &ignore, nullptr);  // likewise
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

sigset_t holdStops()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    sigset_t unheld;
    // Fails only for a bad argument; unheld is then the mask as it is.
    if (sigprocmask(SIG_BLOCK, &stops, &unheld) != 0)
        (void)sigprocmask(SIG_BLOCK, nullptr, &unheld);
    return unheld;
}

void releaseStops(const sigset_t& unheld)
{
    (void)sigprocmask(SIG_SETMASK, &unheld, nullptr);  // fails only for a bad argument
}

bool waitTakingStops(int fd, const sigset_t& unheld)
{
    pollfd p{fd, POLLIN, 0};
    return ppoll(&p, 1, nullptr, &unheld) >= 0 || errno != EINTR;
}

bool stopAsked()
{
    return stopped != 0;
}

int stopSignal()
{
    return stopped;
}

void setStop(int sig)
{
    stopped = sig;
}

void endBySignal(int sig)
{
    alarm(0);
    std::signal(sig, SIG_DFL);
    raise(sig);
}
