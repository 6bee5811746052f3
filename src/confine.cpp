#include "confine.hpp"

#include "descriptor.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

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

// What ackSweep is granted, and where.
constexpr std::uint64_t REMOVE = LANDLOCK_ACCESS_FS_REMOVE_FILE;
constexpr std::uint64_t LOGACCESS =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_READ_DIR;

// Every right that the kernel of this ABI version knows is handled, so
// that whatever no rule grants is refused.
RulesetAttr handledBy(int abi)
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

// A path as a buffer of its own, so that nothing here allocates: the run
// must still start, and tell, when memory is short.
struct Path {
    char text[PATH_MAX];
};

// The directory that holds path ("/" for a name at the root) into dir.
bool parentOf(const char* path, Path& dir)
{
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const auto slash = p.rfind('/');
    p = slash == std::string_view::npos || slash == 0 ? "/" : p.substr(0, slash);
    if (p.size() >= sizeof dir.text)
        return false;
    std::memcpy(dir.text, p.data(), p.size());
    dir.text[p.size()] = '\0';
    return true;
}

// Grants rights beneath dir.  The rule holds the directory itself, not
// its name, so a directory renamed later keeps it.  When dir cannot be
// opened, errno says why.
bool allowBeneath(int ruleset, const char* dir, std::uint64_t rights)
{
    const int fd = aboveStdio(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return false;
    const landlock_path_beneath_attr rule{rights, fd};
    const bool added =
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    (void)close(fd);  // an O_PATH descriptor holds no data
    return added;
}

// Grants rights beneath the directory that holds path, or, with nearest,
// beneath the nearest of its ancestors that exists.
bool allowBeneathParent(int ruleset, const char* path, std::uint64_t rights, bool nearest)
{
    Path dir;
    if (!parentOf(path, dir))
        return false;
    for (;;) {
        errno = 0;
        if (allowBeneath(ruleset, dir.text, rights))
            return true;
        if (!nearest || errno != ENOENT || std::strcmp(dir.text, "/") == 0)
            return false;
        const Path child = dir;
        if (!parentOf(child.text, dir))
            return false;
    }
}

// The same beneath the directory that holds the file path leads to
// through its links; nothing when path does not lead to a file.
bool allowBeneathTargetsParent(int ruleset, const char* path, std::uint64_t rights)
{
    Path real;
    return realpath(path, real.text) == nullptr ||
           allowBeneathParent(ruleset, real.text, rights, false);
}

// Grants rights beneath the parent of the directory that holds path: a
// log's directory removed and made again, or renamed away and replaced,
// is then still reached, as the path is followed without confinement.
bool allowBeneathGrandparent(int ruleset, const char* path, std::uint64_t rights)
{
    Path dir;
    return parentOf(path, dir) && allowBeneathParent(ruleset, dir.text, rights, false);
}

// The same for the file path leads to through its links.
bool allowBeneathTargetsGrandparent(int ruleset, const char* path, std::uint64_t rights)
{
    Path real;
    return realpath(path, real.text) == nullptr ||
           allowBeneathGrandparent(ruleset, real.text, rights);
}

// The rules of the run.  Removal goes beneath the pending directory's
// parent, so that a pending directory made, renamed or replaced during
// the run is still reached, as it is without Landlock; and beneath the
// parent of the directory it leads to, when it is a link.  A regular-file
// log is opened anew after a rotation, created if missing, and its
// directory is opened to be synced: that is granted beneath the parent of
// the log's directory, for the same reason, so that a log directory made
// anew (or a link into a directory beside it) is followed as without
// Landlock; the same for the file that a link at the log's path leads
// to.  A FIFO, socket or device log is never opened again.
bool addRules(int ruleset, const char* logPath, bool logIsFile, const char* pendDir)
{
#if ACKSWEEP_SANITIZER_RUNTIME
    if (!allowBeneath(ruleset, "/proc/self",
                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR))
        return false;
#endif
    return allowBeneathParent(ruleset, pendDir, REMOVE, true) &&
           allowBeneathTargetsParent(ruleset, pendDir, REMOVE) &&
           (!logIsFile || (allowBeneathGrandparent(ruleset, logPath, LOGACCESS) &&
                           allowBeneathTargetsGrandparent(ruleset, logPath, LOGACCESS)));
}

// Landlock, where the kernel has it: a domain is made only when every
// rule is in place, as a partial one would refuse what the run needs.
void restrictPaths(const char* logPath, bool logIsFile, const char* pendDir)
{
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return;  // no Landlock in this kernel, or it is turned off
    const RulesetAttr attr = handledBy(static_cast<int>(abi));
    const int ruleset =
        aboveStdio(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (ruleset < 0)
        return;
    if (addRules(ruleset, logPath, logIsFile, pendDir))
        (void)syscall(SYS_landlock_restrict_self, ruleset, 0);  // failed: left unconfined
    (void)close(ruleset);  // a ruleset descriptor holds no data
}

// The system calls ackSweep makes, and why; any other fails with EPERM,
// which the code handles as it handles any failed call.  Calls are named,
// so that a name this architecture lacks is left out.
struct Allowed {
    const char* call;
    // cppcheck-suppress unusedStructMember ; the table's reader is its user
    const char* why;
};

constexpr Allowed ALLOWED[] = {
    {"read", "the input"},
    {"write", "the log, the trace, diagnostics"},
    {"writev", "whole pieces of the log and the trace; diagnostics in one call"},
    {"send", "diagnostics that must not block (MSG_DONTWAIT)"},
    {"sendto", "send, as the kernel has it"},
    {"sendmsg", "send, as some C libraries make it"},
    {"poll", "a non-blocking descriptor waited for; after a stop, writes that would not wait"},
    {"ppoll", "poll, as some C libraries make it"},
    {"openat", "the log opened anew; the pending directory and the walk (O_PATH); a durable "
               "build's directory sync"},
    {"open", "openat, as some C libraries make it"},
    {"openat2", "the walk through a marker name's directories, beneath the pending directory"},
    {"close", "each descriptor opened, and the log at the end"},
    {"fcntl", "descriptors above 2 (F_DUPFD_CLOEXEC); the input's flags and pipe size"},
    {"dup", "a descriptor copied"},
    {"dup2", "dup"},
    {"dup3", "dup"},
    {"newfstatat", "the log's and the pending directory's paths looked up; each entry checked"},
    {"fstat", "what a descriptor is"},
    {"stat", "newfstatat"},
    {"lstat", "newfstatat"},
    {"statx", "newfstatat, as newer C libraries make it"},
    {"readlink", "where a link at the log's path leads"},
    {"inotify_add_watch",
     "the directories on the way of the log's path watched anew after a change"},
    {"readlinkat", "readlink"},
    {"faccessat", "whether the pending directory takes removals"},
    {"faccessat2", "faccessat with AT_EACCESS"},
    {"access", "faccessat"},
    {"unlinkat", "the removal of a pending file"},
    {"unlink", "unlinkat; valgrind's own clean-up at the end, in the process it runs"},
    {"fdatasync", "the durable build's sync of the log"},
    {"fsync", "the durable build's sync of the log's directory"},
    {"lseek", "a descriptor's offset"},
    {"rt_sigaction", "a stop ends by its signal's default action, set again"},
    {"rt_sigprocmask", "raise and abort block signals around their kill"},
    {"rt_sigreturn", "the return from a signal handler"},
    {"restart_syscall", "a call resumed after the process was stopped and continued"},
    {"alarm", "the tick after a stop"},
    {"setitimer", "alarm, as some C libraries make it"},
    {"getitimer", "alarm"},
    {"getpid", "raise"},
    {"gettid", "raise"},
    {"tgkill", "raise and abort"},
    {"kill", "raise, as some C libraries make it"},
    {"exit_group", "the end of the run"},
    {"exit", "exit_group"},
    {"brk", "allocation"},
    {"mmap", "allocation of large blocks"},
    {"munmap", "their release"},
    {"mremap", "their growth"},
    {"madvise", "memory given back"},
    {"clock_gettime", "the time, where the vDSO does not give it"},
    {"gettimeofday", "clock_gettime"},
    {"time", "clock_gettime"},
    {"futex", "the C library's locks"},
    {"rt_sigtimedwait", "valgrind's own look for signals, in the process it runs"},
};

#if ACKSWEEP_SANITIZER_RUNTIME
// A sanitizer build's runtime checks for leaks at the end, from a thread
// of its own that stops the process and reads its memory map: its calls
// too, and reading beneath /proc/self (see restrictPaths).
constexpr Allowed SANITIZERCALLS[] = {
    {"prctl", "whether the process may be traced"},
    {"mprotect", "the guard page of the checking thread's stack"},
    {"clone", "the checking thread"},
    {"ptrace", "the process stopped for the check"},
    {"wait4", "the checking thread waited for"},
    {"waitpid", "wait4"},
    {"sched_yield", "the checking thread waits its turn"},
    {"getdents", "the process's threads listed"},
    {"getdents64", "getdents"},
    {"sigaltstack", "the checking thread's signal stack"},
    {"getppid", "the checking thread watches the process"},
    {"pipe", "the report's symbolizer"},
    {"pipe2", "pipe"},
};
#endif

template <std::size_t N>
bool allowCalls(scmp_filter_ctx filter, const Allowed (&calls)[N])
{
    for (const Allowed& a : calls) {
        const int nr = seccomp_syscall_resolve_name(a.call);
        if (nr != __NR_SCMP_ERROR && seccomp_rule_add(filter, SCMP_ACT_ALLOW, nr, 0) != 0)
            return false;
    }
    return true;
}

// seccomp, where the kernel has it; a filter that cannot be built is not
// loaded.
void restrictCalls()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr)
        return;
    // A call of another architecture's numbering fails the same way.
    bool built = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0;
    built = built && allowCalls(filter, ALLOWED);
#if ACKSWEEP_SANITIZER_RUNTIME
    built = built && allowCalls(filter, SANITIZERCALLS);
#endif
    if (built)
        (void)seccomp_load(filter);  // failed: left unconfined
    seccomp_release(filter);
}

}  // namespace

void confine(const char* logPath, bool logIsFile, const char* pendDir)
{
    // Both need it; a program that never executes anything loses nothing.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return;
    // Landlock first: the filter refuses its calls.
    restrictPaths(logPath, logIsFile, pendDir);
    restrictCalls();
}
