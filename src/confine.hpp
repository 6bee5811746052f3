#pragma once

// Restricts the process, for the rest of the run, to what ackSweep does:
// no new privileges; with Landlock, removal of files only beneath the
// pending directory's parent, writing and creating regular files only in
// the log's directory (and in the directory of the file it leads to),
// nothing executed, read or made, no TCP, no signal or abstract socket
// outside the process; with seccomp, the system calls of its own table,
// any other failing with EPERM.  Whatever the kernel lacks is left out,
// silently: the run is the same either way.  Called once, after the log
// is open and before the first byte of input is read; nothing after it
// reads a file.  logIsFile: the log is a regular file, the only kind that
// is opened anew or synced.
void confine(const char* logPath, bool logIsFile, const char* pendDir);
