#pragma once

// What a run works on, as confine needs to know it.
struct Reach {
    const char* logPath = "";
    bool logIsFile = false;  // a regular file: the only kind opened anew, created or synced
    bool logSynced = false;  // a durable build: the log's directories are opened to be synced
    const char* pendDir = "";
};

// Holds the process, for the rest of the run, to what ackSweep does.
// Landlock, where the kernel has it: files removed only beneath the
// pending directory as it is at start (the directory it leads to, when
// it is a link); a regular-file log written and created only beneath
// its own directory and that of the file a link at its path leads to,
// never truncated; a durable build's log directories opened for their
// sync; nothing else read, written, made, executed, no TCP, no signal
// or abstract socket outside the process.  seccomp: the calls of its own
// table, signals to this process only, and, where Landlock cannot refuse
// a truncation, no open that truncates; any other call fails with EPERM.
// A mechanism that the kernel lacks is left out silently; one that it
// has but that cannot be set up is told once on standard error
// ("ackSweep: Landlock: REASON", "ackSweep: seccomp: REASON") and the
// run goes on without it.  In a build without the confinement
// (ACKSWEEP_CONFINE off) it does nothing.
//
// Called once, after the log is open and before the first byte of input
// is read; it allocates nothing.
void confine(const Reach& reach);
