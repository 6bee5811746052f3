#pragma once

#include "reach.hpp"

// Holds the process, for the rest of the run, to what ackSweep does.
// Landlock, where the kernel has it, with rules made from the descriptors
// that openReach opened at start: files removed only beneath the pending
// directory; a regular-file log written and created only beneath its own
// directory and that of the file a link at its path leads to, never
// truncated; a durable build's log directories opened for their sync;
// nothing else read, written, made, executed, no TCP, no signal or
// abstract socket outside the process.  seccomp: the calls of its own
// table, signals to this process only, sends to standard error only, no
// descriptor passed, and, where Landlock cannot refuse a truncation, no
// open that truncates; any other call fails with EPERM.
// A mechanism that the kernel lacks is left out silently; one that it
// has but that cannot be set up is told once on standard error
// ("ackSweep: Landlock: REASON", "ackSweep: seccomp: REASON") and the
// run goes on without it.  In a build without the confinement
// (ACKSWEEP_CONFINE off) it does nothing.
//
// Called once, after the log is open and before the first byte of input
// is read.  Only libseccomp allocates here, to build the filter.
void confine(const Reach& reach);
