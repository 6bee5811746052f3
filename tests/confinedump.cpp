// A test-only program: the confinement that one build of ackSweep sets
// up, written out on standard output instead of set up.  It is built with
// that build's compile definitions but for its two paths, which are the
// sandbox's for every build (see tests/CMakeLists.txt), and runs the
// program's own confine() with the calls that would set it up answered
// here: Landlock's three calls are written out as asked for, and the
// seccomp filter, when it would be loaded, is written out as libseccomp's
// pseudo filter code and its BPF program, one instruction a line.  The
// Landlock ABI the kernel answers with is played, 6 (truncation refused
// by Landlock) and 2 (by seccomp), and the log as a regular file and as
// a FIFO.  Two builds whose outputs are the same confine a run alike.
//
// It takes no arguments, and needs the sandbox's log and pending
// directory in place.

#include "confine.hpp"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

long playedAbi = 6;

// The path a descriptor stands for.
std::string pathOf(int fd)
{
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n < 0)
        return "?";
    // The test tools' rule on this process, as the program names it.
    const std::string at(path, static_cast<std::size_t>(n));
    char self[32];
    const ssize_t m = readlink("/proc/self", self, sizeof self);
    return m > 0 && at == "/proc/" + std::string(self, static_cast<std::size_t>(m)) ? "/proc/self"
                                                                                    : at;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "confinedump: %s\n", what);
    std::exit(2);
}

}  // namespace

// The filter's rules for a signal to this process name it: one number
// for every run of this program, so that two outputs compare.
extern "C" pid_t getpid() noexcept
{
    return 4242;
}

// confine()'s Landlock calls answered; any other call made.  The
// analyzer takes the list that va_start began for uninitialized.
// NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
extern "C" long syscall(long nr, ...) noexcept
{
    va_list ap;
    va_start(ap, nr);
    long rc = -1;
    if (nr == SYS_landlock_create_ruleset) {
        const auto* attr = va_arg(ap, const std::uint64_t*);
        const auto size = va_arg(ap, std::size_t);
        const auto flags = va_arg(ap, unsigned);
        if (flags == LANDLOCK_CREATE_RULESET_VERSION) {
            rc = playedAbi;
        } else {
            std::printf("landlock ruleset size %zu handled fs %#" PRIx64 " net %#" PRIx64
                        " scoped %#" PRIx64 "\n",
                        size, attr[0], attr[1], attr[2]);
            rc = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    } else if (nr == SYS_landlock_add_rule) {
        (void)va_arg(ap, int);
        const auto type = va_arg(ap, int);
        const auto* rule = va_arg(ap, const landlock_path_beneath_attr*);
        std::printf("landlock rule type %d allowed %#llx beneath %s\n", type,
                    static_cast<unsigned long long>(rule->allowed_access),
                    pathOf(rule->parent_fd).c_str());
        rc = 0;
    } else if (nr == SYS_landlock_restrict_self) {
        std::printf("landlock restrict self\n");
        rc = 0;
    } else {
        // libseccomp's own looks at what the kernel has: made.
        using Call = long (*)(long, ...);
        static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
        long a[6];
        for (long& x : a)
            x = va_arg(ap, long);
        rc = real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    va_end(ap);
    return rc;
}
// NOLINTEND(clang-analyzer-valist.Uninitialized)

// The filter written out, not loaded.
extern "C" int seccomp_load(scmp_filter_ctx ctx)
{
    std::fflush(stdout);
    if (seccomp_export_pfc(ctx, STDOUT_FILENO) != 0)
        fail("seccomp_export_pfc");
    const int fd = memfd_create("bpf", MFD_CLOEXEC);
    if (fd < 0 || seccomp_export_bpf(ctx, fd) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        fail("seccomp_export_bpf");
    std::vector<unsigned char> bpf;
    unsigned char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        bpf.insert(bpf.end(), buf, buf + n);
    close(fd);
    std::printf("bpf %zu bytes\n", bpf.size());
    for (std::size_t i = 0; i < bpf.size(); ++i)
        std::printf("%02x%s", bpf[i], i % 8 == 7 || i + 1 == bpf.size() ? "\n" : "");
    return 0;
}

int main()
{
    struct Pass {
        long abi;
        bool logIsFile;
    };
    for (const Pass p : {Pass{6, true}, Pass{2, true}, Pass{6, false}}) {
        playedAbi = p.abi;
        std::printf("== Landlock ABI %ld, log %s, durable %d\n", p.abi,
                    p.logIsFile ? "a regular file" : "a FIFO", ACKSWEEP_DURABLE);
        // As ackSweep's main() calls it.
        Reach reach;
        Refusal why;
        if (!openReach(reach, ACKSWEEP_ACKLOG, ACKSWEEP_PENDDIR, why))
            fail(why.reason);
        reach.logIsFile = p.logIsFile;
        reach.logSynced = ACKSWEEP_DURABLE;
        confine(reach);
        releaseLogDirectories(reach);
        if (reach.pend.fd >= 0)
            close(reach.pend.fd);
        std::fflush(stdout);
    }
    return std::ferror(stdout) != 0 ? 1 : 0;
}
