#pragma once

// The signals: every disposition the run sets is set here, and the stop.
// SIGTERM, SIGINT or SIGHUP ends the input, whatever blocks at that
// moment.  A call that a signal interrupts asks stopAsked: it gives up
// after a stop and is resumed otherwise.  A call that must not start
// after a stop is made with the stop signals held (holdStops).

#include <csignal>

// Sets every signal disposition the run needs, once at start.  SIGPIPE
// and SIGXFSZ are ignored: a write they would end the process at fails
// instead, and counts as such.  The handlers of the stop signals and of
// the tick are installed without SA_RESTART, so that a blocked read,
// write or open returns EINTR and the run decides.  A stop signal ignored
// at start (nohup, a background job) stays ignored; one blocked at start
// is unblocked, as a service manager that sends it expects.  SIGALRM is
// the run's own tick, whatever the parent left: its disposition, its mask
// bit and any alarm or interval timer kept across exec.  Any other signal
// keeps what the parent left.
void setSignalDispositions();

// Whether a stop has been asked.
bool stopAsked();

// The stop signal that came first, or 0.
int stopSignal();

// The stop signals held, so that a call that must not start once a stop
// was taken (a read of the input, the open of the log at start) follows
// its check of stopAsked with nothing between: a stop signal that comes
// meanwhile stays pending, and its handler runs only once they are let go
// (releaseStops), or inside the wait of waitTakingStops.  Gives the mask
// to go back to.
sigset_t holdStops();

// Lets the stop signals go again, as unheld (from holdStops) was: the
// handler of one that came meanwhile runs now.
void releaseStops(const sigset_t& unheld);

// Waits until fd has input, its end or an error, or until a signal
// comes, with the stop signals let go for the wait alone (ppoll with the
// mask unheld: the letting go and the wait are one step).  Called with
// them held: a stop is taken only here, so a caller that sees none after
// it knows that none was taken before its next call.  Gives false when a
// signal cut the wait short, true when fd is ready (or the wait failed:
// the call that follows decides).
bool waitTakingStops(int fd, const sigset_t& unheld);

// Records sig as the stop, as the handler of a stop signal does (0: no
// stop): how a test stops a run within its own process.
void setStop(int sig);

// Ends the process by sig with its default action, as if never caught.
void endBySignal(int sig);
