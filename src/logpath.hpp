#pragma once

// The directories that hold the entries leading from the log's path to the
// file it names: the directory of the path itself, of every link met on
// the way (a link at the path, the middle links of a chain, a directory
// on the way that is itself a link), and of the file reached.  After a
// power cut every one of them must still hold its entry, or the path no
// longer leads to the records.  A durable build syncs them after each
// open of the log; the confinement lets exactly these be opened to be
// synced.
//
// Calls visit once for each such directory, by absolute path, each one
// once, without allocating.  Gives 0, or the error number of the first
// look-up on the way that failed, or of the first visit that failed (a
// visit gives 0 or an error number, and the walk stops there).
using DirVisit = int (*)(const char* dir, void* ctx);
int visitLogDirectories(const char* path, DirVisit visit, void* ctx);
