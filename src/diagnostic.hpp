#pragma once

// Diagnostics: one line on standard error each, never holding the run up.

#include <string_view>

// "ackSweep: SUBJECT: REASON" on standard error, in one write, if standard
// error takes it at once; otherwise it is dropped, and so it is when
// standard error was closed at start.
void warn(std::string_view subject, std::string_view reason);

// A diagnostic that is told at most once per run: its slot, kept by the
// unit whose concern it is.
struct TellOnce {
    bool used = false;
};

// Tells "subject: reason" if the slot is unused, and uses it.
void tellOnce(TellOnce& slot, std::string_view subject, std::string_view reason);

// Uses the slot without telling: what it would tell has been told
// another way, or must not be.
void silence(TellOnce& slot);
