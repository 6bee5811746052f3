#pragma once

// The stop: SIGTERM, SIGINT or SIGHUP ends the input, whatever blocks at
// that moment.  A call that a signal interrupts asks stopAsked: it gives
// up after a stop and is resumed otherwise.

// Installs the handlers of the stop signals and of the tick.  Installed
// without SA_RESTART, so that a blocked read, write or open returns EINTR
// and the run decides.  A stop signal ignored at start (nohup, a
// background job) stays ignored; one blocked at start is unblocked, as a
// service manager that sends it expects.  SIGALRM is the run's own tick,
// whatever the parent left: its disposition, its mask bit and any alarm
// or interval timer kept across exec.
void catchStopSignals();

// Whether a stop has been asked.
bool stopAsked();

// The stop signal that came first, or 0.
int stopSignal();

// Records sig as the stop, as the handler of a stop signal does (0: no
// stop): how a test stops a run within its own process.
void setStop(int sig);

// Ends the process by sig with its default action, as if never caught.
void endBySignal(int sig);
