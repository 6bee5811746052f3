// The confinement at start: Landlock's rules and the seccomp allow-list, one call each.
#include "confine.hpp"

#if !ACKSWEEP_CONFINE

// A build without the confinement: the run is held to nothing.
void confine(const Reach& /*reach*/) {}

#else

#include "descriptor.hpp"
#include "diagnostic.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether this build is run by the test suite, whose tools (the
// sanitizers' runtime, valgrind) make calls of their own inside the
// process: the one place where TEST_TOOL_CALLS and the test tools' reading
// of /proc/self are chosen.  Set by the build for its test programs.
constexpr bool FOR_TEST_TOOLS = ACKSWEEP_TEST_TOOLS;

// The kernel's values of what Debian 12's <linux/landlock.h> (ABI 2)
// lacks.
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;                // ABI 3
constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;                // ABI 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;             // ABI 4
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15;               // ABI 5
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;  // ABI 6
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;                // ABI 6

// The kernel's struct landlock_ruleset_attr as of ABI 6.  An older kernel
// takes the larger struct as long as the fields it does not know are 0.
struct RulesetAttr {
    std::uint64_t handledFs = 0;
    std::uint64_t handledNet = 0;
    std::uint64_t scoped = 0;
};

// What ackSweep is granted.  A regular-file log is appended to, and made
// anew after a rotation; never truncated (no rule grants FS_TRUNCATE).
constexpr std::uint64_t REMOVE = LANDLOCK_ACCESS_FS_REMOVE_FILE;
constexpr std::uint64_t LOG_WRITE = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG;
constexpr std::uint64_t DIR_SYNC = LANDLOCK_ACCESS_FS_READ_DIR;

// Every right that the kernel of this ABI version knows is handled, so
// that whatever no rule grants is refused.
RulesetAttr handledBy(long abi)
{
    RulesetAttr attr;
    attr.handledFs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: EXECUTE to MAKE_SYM
    if (abi >= 2)
        attr.handledFs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        attr.handledFs |= FS_TRUNCATE;
    if (abi >= 4)
        attr.handledNet = NET_BIND_TCP | NET_CONNECT_TCP;
    if (abi >= 5)
        attr.handledFs |= FS_IOCTL_DEV;
    if (abi >= 6)
        attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
    return attr;
}

// Grants rights beneath the directory that fd holds: the rule holds the
// directory itself, not a name, so whatever is put at its name later
// gets nothing.  Gives 0, or the error number of the rule that the kernel
// did not take.  A directory that was not opened at start (fd -1) gets
// no rule: the run does not use it.
int allowBeneath(int ruleset, int fd, std::uint64_t rights)
{
    if (fd < 0)
        return 0;
    const landlock_path_beneath_attr rule{rights, fd};
    return syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0
               ? 0
               : errno;
}

// The rules of the run; gives 0, or the error number of the first rule
// the kernel did not take.  A FIFO, socket or device log is never opened
// again, and gets none.
int addRules(int ruleset, const Reach& r)
{
    int err = 0;
    // The sanitizers' runtime reads its memory map at the end of the run.
    if (FOR_TEST_TOOLS) {
        const Opened self = aboveStdio(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
        err = allowBeneath(ruleset, self.fd,
                           LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR);
        if (self.fd >= 0)
            (void)close(self.fd);  // an O_PATH descriptor holds no data
    }
    if (err == 0)
        err = allowBeneath(ruleset, r.pend.fd, REMOVE);
    if (!r.logIsFile)
        return err;
    for (const int dir : {r.pathDir, r.fileDir}) {
        if (err == 0 && dir >= 0)
            err = allowBeneath(ruleset, r.entries[dir].fd, LOG_WRITE);
    }
    // A durable build's sync opens each directory on the way from the
    // log's path to its file (see visitLogDirectories), and that way
    // begins at "/", whose rule holds every directory: any may be opened
    // to be synced, as a log moved into a new directory must be, and none
    // listed (no call of the table lists one).  "/" is no name that
    // anyone could put another directory at.
    if (err == 0 && r.logSynced) {
        const Opened root = aboveStdio(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        err = root.fd >= 0 ? allowBeneath(ruleset, root.fd, DIR_SYNC) : root.err;
        if (root.fd >= 0)
            (void)close(root.fd);  // an O_PATH descriptor holds no data
    }
    return err;
}

// What Landlock came to.
struct PathsOutcome {
    int err = 0;                // why it is not in place, 0 if it is or the kernel lacks it
    bool refusesTrunc = false;  // in place, and it refuses truncation
};

// Landlock: a domain is made only when every rule is in place, as a
// partial one would refuse what the run needs.
PathsOutcome restrictPaths(const Reach& r)
{
    PathsOutcome out;
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        // No Landlock in this kernel, or turned off at boot: nothing to tell.
        out.err = errno == ENOSYS || errno == EOPNOTSUPP ? 0 : errno;
        return out;
    }
    const RulesetAttr attr = handledBy(abi);
    const Opened made =
        aboveStdio(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (made.fd < 0) {
        out.err = made.err;
        return out;
    }
    const int ruleset = made.fd;
    out.err = addRules(ruleset, r);
    if (out.err == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        out.err = errno;
    (void)close(ruleset);  // a ruleset descriptor holds no data
    out.refusesTrunc = out.err == 0 && (attr.handledFs & FS_TRUNCATE) != 0;
    return out;
}

// How a call's arguments are checked.
enum class Check : unsigned char {
    NONE,
    SELF,     // its first argument is this process: a signal to itself only
    STDERR,   // its first argument is standard error: a diagnostic only
    NOTRUNC,  // its flags (argument flagsArg) hold no O_TRUNC, where Landlock cannot refuse it
    // Where Landlock cannot refuse a truncation, fails with ENOSYS, as
    // where the kernel lacks the call: its flags lie in a struct that the
    // filter cannot read.
    TRUNCREFUSED,
    NOSIGNALOWNER,  // fcntl: no command that makes a descriptor signal a process
};

// One call of the allow-list.  Calls are named, so that a name this
// architecture lacks is left out; each row says why it is there.
struct Allowed {
    const char* call;
    Check check = Check::NONE;
    unsigned char flagsArg = 0;
};

constexpr Allowed ALLOWED[] = {
    {"read"},    // the input
    {"write"},   // the log, the trace, diagnostics
    {"writev"},  // whole pieces of the log and the trace
    // Diagnostics to a socket, without waiting (MSG_DONTWAIT); to no other
    // socket, so that nothing is sent where the run's output does not go.
    // Where the C library sends through socketcall (32-bit x86), the
    // filter cannot read the descriptor, and a send is allowed on any
    // socket.  No call that passes a descriptor (sendmsg, sendmmsg) is
    // allowed anywhere.
    {"send", Check::STDERR},
    {"sendto", Check::STDERR},  // send, as the kernel has it
    {"poll"},                   // a descriptor waited for; after a stop, writes that would not wait
    {"ppoll"},                  // the wait before a read, the one step that lets the stops go
    // The log opened anew; the pending directory and the walk (O_PATH); a
    // durable build's directory sync.  ackSweep never truncates.
    {"openat", Check::NOTRUNC, 2},
    {"open", Check::NOTRUNC, 1},  // openat, as other C libraries make it
    // The walk through a marker name's directories, beneath the pending
    // directory; where it fails with ENOSYS the walk goes part by part.
    {"openat2", Check::TRUNCREFUSED},
    {"close"},       // each descriptor opened, and the log at the end
    {"newfstatat"},  // the log's and the pending directory's paths looked up; entries checked
    {"fstatat64"},   // newfstatat on 32-bit architectures
    {"fstat"},       // what a descriptor is, as other C libraries ask it
    {"fstat64"},     // fstat on 32-bit architectures
    {"stat"},        // newfstatat, as other C libraries make it
    {"stat64"},      // stat on 32-bit architectures
    {"lstat"},       // newfstatat, as other C libraries make it
    {"lstat64"},     // lstat on 32-bit architectures
    {"statx"},       // newfstatat, as other C libraries make it
    {"readlink"},    // where a link on the log's path leads
    {"readlinkat"},  // readlink, as other C libraries make it
    // Whether the pending directory takes removals: faccessat2 where the
    // kernel has it (5.8), faccessat before, access in other C libraries.
    {"faccessat"},
    {"faccessat2"},  // faccessat with AT_EACCESS
    {"access"},
    {"unlinkat"},             // the removal of a pending file
    {"fdatasync"},            // the durable build's sync of the log
    {"fsync"},                // the durable build's sync of the log's directories
    {"rt_sigaction"},         // a stop ends by its signal's default action, set again
    {"sigaction"},            // rt_sigaction, as some C libraries make it
    {"rt_sigprocmask"},       // the stop signals held around a read; raise and abort's blocking
    {"sigprocmask"},          // rt_sigprocmask
    {"rt_sigreturn"},         // the return from a signal handler
    {"sigreturn"},            // rt_sigreturn on 32-bit architectures
    {"restart_syscall"},      // a call resumed after the process was stopped and continued
    {"alarm"},                // the tick after a stop
    {"setitimer"},            // alarm, as other C libraries make it
    {"getpid"},               // raise
    {"gettid"},               // raise
    {"tgkill", Check::SELF},  // raise and abort, to this process only
    {"tkill", Check::SELF},   // tgkill, as other C libraries make it
    {"kill", Check::SELF},    // raise, as other C libraries make it
    {"exit_group"},           // the end of the run
    {"exit"},                 // exit_group, as other C libraries end
    {"brk"},                  // allocation
    {"mmap"},                 // allocation of large blocks
    {"mmap2"},                // mmap on 32-bit architectures
    {"munmap"},               // their release
    {"mremap"},               // their growth
    {"madvise"},              // memory given back
    {"clock_gettime"},        // the time, where the vDSO does not give it
    {"clock_gettime64"},      // clock_gettime on 32-bit architectures
    {"gettimeofday"},         // clock_gettime, as other C libraries ask it
    {"time"},                 // clock_gettime, as other C libraries ask it
    {"futex"},                // the C library's locks
    {"futex_time64"},         // futex on 32-bit architectures
    // Descriptors above 2 (F_DUPFD_CLOEXEC), the input's flags and pipe
    // size; fcntl64 on 32-bit architectures.  No command that makes a
    // descriptor signal a process.
    {"fcntl", Check::NOSIGNALOWNER},
    {"fcntl64", Check::NOSIGNALOWNER},
    // The watch of the log's way is made before the confinement and
    // never anew: no inotify_add_watch, so that no path can be watched.
};

// Calls made only by the tools the test suite runs the program under,
// inside its process; chosen by FOR_TEST_TOOLS alone, never in the
// installed program.
constexpr Allowed TEST_TOOL_CALLS[] = {
    {"rt_sigtimedwait"},         // valgrind's look for signals
    {"rt_sigtimedwait_time64"},  // the same on 32-bit architectures
    {"unlink"},                  // valgrind's clean-up of its own files at the end
    // The sanitizers' leak check at the end, from a thread of its own
    // that stops the process and reads its memory map (see addRules).
    {"prctl"},        // whether the process may be traced
    {"mprotect"},     // the guard page of the checking thread's stack
    {"clone"},        // the checking thread
    {"ptrace"},       // the process stopped for the check
    {"wait4"},        // the checking thread waited for
    {"waitpid"},      // wait4
    {"sched_yield"},  // the checking thread waits its turn
    {"getdents"},     // the process's threads listed
    {"getdents64"},   // getdents
    {"sigaltstack"},  // the checking thread's signal stack
    {"getppid"},      // the checking thread watches the process
    {"pipe"},         // the report's symbolizer
    {"pipe2"},        // pipe
    {"dup"},          // the checking thread's copy of standard error
};

// The fcntl commands allowed besides those below F_SETOWN (copies,
// descriptor and status flags, locks), each compared on the low 32 bits
// of the argument, which alone the kernel reads.  Left out are
// F_SETOWN, F_SETSIG and F_SETOWN_EX: with them a descriptor would signal
// a process of a bug's choosing, with a signal of its choosing.
constexpr scmp_datum_t FCNTL_COMMANDS[] = {
    F_GETOWN,
    F_GETSIG,
    F_GETOWN_EX,
    F_DUPFD_CLOEXEC,
    F_SETPIPE_SZ,
    F_GETPIPE_SZ,
    F_OFD_GETLK,
    F_OFD_SETLK,
    F_OFD_SETLKW,
    F_ADD_SEALS,
    F_GET_SEALS,
    // F_GETLK64, F_SETLK64 and F_SETLKW64 of 32-bit architectures
    12,
    13,
    14,
};

// libseccomp gives 0 or a negative error number: turned here, where it
// is called, to the program's rule, 0 or a positive one.
int addRule(scmp_filter_ctx filter, std::uint32_t action, int nr)
{
    return -seccomp_rule_add(filter, action, nr, 0);
}

int addRule(scmp_filter_ctx filter, std::uint32_t action, int nr, scmp_arg_cmp cmp)
{
    return -seccomp_rule_add(filter, action, nr, 1, cmp);
}

int allowFcntl(scmp_filter_ctx filter, int nr)
{
    // A comparison of all 64 bits: a command with high bits set is none.
    int rc = addRule(filter, SCMP_ACT_ALLOW, nr, SCMP_A1(SCMP_CMP_LT, F_SETOWN));
    for (const scmp_datum_t cmd : FCNTL_COMMANDS) {
        if (rc == 0)
            rc = addRule(filter, SCMP_ACT_ALLOW, nr, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFF, cmd));
    }
    return rc;
}

// Adds the rule for one call; gives 0 or the error number.
int allowCall(scmp_filter_ctx filter, const Allowed& a, bool landlockRefusesTrunc)
{
    const int nr = seccomp_syscall_resolve_name(a.call);
    if (nr == __NR_SCMP_ERROR)
        return 0;  // not a call of this architecture
    switch (a.check) {
    case Check::SELF:
        return addRule(filter, SCMP_ACT_ALLOW, nr,
                       SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
    case Check::STDERR:
        return addRule(filter, SCMP_ACT_ALLOW, nr,
                       scmp_arg_cmp{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(STDERR_FILENO), 0});
    case Check::NOTRUNC:
        if (!landlockRefusesTrunc)
            return addRule(filter, SCMP_ACT_ALLOW, nr,
                           scmp_arg_cmp{a.flagsArg, SCMP_CMP_MASKED_EQ,
                                        static_cast<scmp_datum_t>(O_TRUNC), 0});
        break;
    case Check::TRUNCREFUSED:
        if (!landlockRefusesTrunc)
            return addRule(filter, SCMP_ACT_ERRNO(ENOSYS), nr);
        break;
    case Check::NOSIGNALOWNER:
        return allowFcntl(filter, nr);
    case Check::NONE:
        break;
    }
    return addRule(filter, SCMP_ACT_ALLOW, nr);
}

template <std::size_t N>
int allowCalls(scmp_filter_ctx filter, const Allowed (&calls)[N], bool landlockRefusesTrunc)
{
    for (const Allowed& a : calls) {
        if (const int rc = allowCall(filter, a, landlockRefusesTrunc); rc != 0)
            return rc;
    }
    return 0;
}

// libseccomp does not survive every allocation that fails while it
// builds and loads the filter: it crashes.  It is asked to only when this
// much memory can be had, with room to spare over what it takes (about
// 150 KiB).
constexpr std::size_t SECCOMP_ROOM = std::size_t{256} * 1024;

// Whether size bytes of memory can be had now: mapped as malloc maps
// them, and given back at once.
bool memoryToSpare(std::size_t size)
{
    void* const p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    (void)munmap(p, size);  // the mapping just made: giving it back cannot fail
    return true;
}

// seccomp; gives 0, or the error number of what failed.  A filter that
// cannot be built whole is not loaded.
int restrictCalls(bool landlockRefusesTrunc)
{
    // A kernel without seccomp has nothing to tell.
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL)
        return 0;
    if (!memoryToSpare(SECCOMP_ROOM))
        return ENOMEM;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr)
        return ENOMEM;
    // A call of another architecture's numbering fails the same way; the
    // kernel's own reason is told when the load fails.
    int rc = -seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM));
    if (rc == 0)
        rc = -seccomp_attr_set(filter, SCMP_FLTATR_API_SYSRAWRC, 1);
    if (rc == 0)
        rc = allowCalls(filter, ALLOWED, landlockRefusesTrunc);
    if (rc == 0 && FOR_TEST_TOOLS)
        rc = allowCalls(filter, TEST_TOOL_CALLS, landlockRefusesTrunc);
    if (rc == 0)
        rc = -seccomp_load(filter);
    seccomp_release(filter);
    return rc;
}

}  // namespace

void confine(const Reach& reach)
{
    // Both need it, and a program that never executes anything loses
    // nothing.  Should it fail, each tells its own failure below.
    (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // Landlock first: the filter refuses its calls.
    const PathsOutcome paths = restrictPaths(reach);
    if (paths.err != 0)
        warn("Landlock", std::strerror(paths.err));
    if (const int err = restrictCalls(paths.refusesTrunc); err != 0)
        warn("seccomp", std::strerror(err));
}

#endif
