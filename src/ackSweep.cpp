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

#include "confine.hpp"
#include "descriptor.hpp"
#include "diagnostic.hpp"
#include "logfile.hpp"
#include "reach.hpp"
#include "readloop.hpp"
#include "stop.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// Fixed at build time; see ACKSWEEP_ACKLOG and ACKSWEEP_PENDDIR.
constexpr char ACKLOG[] = ACKSWEEP_ACKLOG;
constexpr char PENDDIR[] = ACKSWEEP_PENDDIR;
// Every marker's path is joined in a buffer of fixed size (see pending.hpp).
static_assert(sizeof PENDDIR <= PATH_MAX, "ACKSWEEP_PENDDIR is longer than any path a call takes");

// A durable build syncs the log before each removal.
constexpr bool DURABLE = ACKSWEEP_DURABLE;

constexpr int FAILURE_STATUS = 255;

// The line on standard output of a run that could not open its log.
void tellUnopened()
{
    char msg[sizeof ACKLOG + 64];
    const int len = std::snprintf(msg, sizeof msg, "Unable to open %s for writing \n", ACKLOG);
    (void)!write(STDOUT_FILENO, msg, static_cast<std::size_t>(len));
}

// Stops the run at start, having read nothing: told on standard error,
// and on standard output too when the log is not opened.
int refuseRun(const Refusal& why)
{
    if (why.logUnopened)
        tellUnopened();
    warn(why.subject, why.reason);
    return FAILURE_STATUS;
}

// The one time stamp of the run: local time at start-up, month first.
void formatRunStamp(char* stamp, std::size_t size)
{
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        local = std::tm{};
    if (std::strftime(stamp, size, "%m/%d/%Y %H:%M:%S", &local) == 0)
        stamp[0] = '\0';
}

}  // namespace

int main()
{
    setSignalDispositions();

    // Allocated before the log is opened, and told after: a log that can
    // be opened is opened (and created) either way.
    const Buffers buffers = allocateBuffers();
    // The directories the run works in, opened once, before the log: the
    // confinement's grants and the removals come from these descriptors,
    // whatever is done at their names later.
    Reach reach;
    Refusal why;
    if (!openReach(reach, ACKLOG, PENDDIR, why))
        return refuseRun(why);
    LogFile log;
    // Opened where the walk led, beneath the directory it holds: nothing
    // done at the names meanwhile can send it elsewhere.
    const bool walked = reach.fileDir >= 0;
    const int openErr = openLog(log, {ACKLOG, DURABLE, buffers.log,
                                      walked ? reach.entries[reach.fileDir].fd : AT_FDCWD,
                                      walked ? reach.fileName : ACKLOG});
    if (stopAsked()) {
        // Nothing has been read, so there is nothing to hand on.
        if (openErr == 0)
            (void)closeLog(log);
        endBySignal(stopSignal());
        return FAILURE_STATUS;
    }
    if (openErr != 0) {
        tellUnopened();
        warn(ACKLOG, std::strerror(openErr));
        return FAILURE_STATUS;
    }
    if (!checkOpenedLog(reach, ACKLOG, logIsFile(log), why)) {
        (void)closeLog(log);  // nothing was written to it
        return refuseRun(why);
    }
    const PipeWidening widening = planPipeWidening(STDIN_FILENO);
    // The watch saves a look-up of the log's path per write-out, and its
    // end costs the kernel's grace period (about 10 ms): an input that is
    // whole and short already is worth neither.
    if (!inputEndsSoon(STDIN_FILENO))
        watchLogPath(log);
    char runStamp[64];
    formatRunStamp(runStamp, sizeof runStamp);
    // The last step before the input is read: from here on the kernel
    // holds the run to what it does, whatever a bug in it would do.
    reach.logSynced = DURABLE;
    confine(reach);
    releaseLogDirectories(reach);
    if (!buffers.memory) {
        // Nothing can be read, so nothing meant for the log can be kept.
        warn("buffers", std::strerror(ENOMEM));
        (void)close(STDIN_FILENO);
        (void)closeLog(log);
        return FAILURE_STATUS;
    }

    const InputEnd end =
        readInput(STDIN_FILENO, STDOUT_FILENO, log, buffers, PENDDIR, runStamp, widening,
                  {reach.pend.fd, reach.pend.id, reach.pendTold, reach.pendErr});
    // The producer and the trace's reader see the end first: the log's
    // close ends its watch last.
    (void)close(STDIN_FILENO);
    (void)close(STDOUT_FILENO);  // the trace is written out, and its loss changes nothing
    // The close answers for the whole run: any byte lost, any failed sync
    // or close, from the first write-out to the last.
    const bool logWhole = closeLog(log) == 0;
    if (end.signal != 0 && logWhole)
        endBySignal(end.signal);
    return logWhole ? 0 : FAILURE_STATUS;
}
