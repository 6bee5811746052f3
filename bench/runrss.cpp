// Runs a command with its standard input and output redirected and prints
// its wall time in nanoseconds, its peak resident memory in KiB and its
// exit status.  A small launcher, so that the child's peak is its own and
// not that of the interpreter that drives the benchmark.  With --feed
// PROGRAM, PROGRAM reads IN and the command reads PROGRAM's output through
// a pipe, as in `PROGRAM <IN | COMMAND >>OUT`; the time is the pipeline's,
// the memory and the status the command's (a feeder that fails is an exit
// status of 2).  With --refuse-pipe-size as well, the command's every
// F_SETPIPE_SZ fails with EPERM, as the kernel refuses one past the
// user's pipe-buffer limit: it reads the pipe at its default capacity.
// With --times N (and no --feed), the command runs N times one after the
// other, each reading IN from its start: the time is theirs together, the
// memory the largest peak, the status the first that was not 0.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes every fcntl(..., F_SETPIPE_SZ, ...) of this process, and of what
// it execs, fail with EPERM.  An aid of the benchmark, not a confinement:
// it looks at the system call number of the native architecture only.
bool refusePipeSize()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
        // The low half of the command, on a little-endian machine.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_SETPIPE_SZ, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Starts argv with the given standard input and output.
pid_t start(char** argv, int in, int out, bool refusePipe = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        if (refusePipe && !refusePipeSize())
            _exit(126);
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    char* feedArgv[] = {nullptr, nullptr};
    if (argc > 2 && std::strcmp(argv[1], "--feed") == 0) {
        feedArgv[0] = argv[2];
        argc -= 2;
        argv += 2;
    }
    const bool refusePipe =
        feedArgv[0] != nullptr && argc > 1 && std::strcmp(argv[1], "--refuse-pipe-size") == 0;
    if (refusePipe) {
        --argc;
        ++argv;
    }
    long times = 1;
    if (feedArgv[0] == nullptr && argc > 2 && std::strcmp(argv[1], "--times") == 0) {
        times = std::strtol(argv[2], nullptr, 10);
        argc -= 2;
        argv += 2;
    }
    if (argc < 4) {
        std::fputs("usage: runrss [--feed PROGRAM [--refuse-pipe-size] | --times N] IN OUT "
                   "COMMAND [ARG...]\n",
                   stderr);
        return 2;
    }
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    int pipeEnds[2] = {-1, -1};
    if (in < 0 || out < 0 || (feedArgv[0] != nullptr && pipe2(pipeEnds, O_CLOEXEC) != 0)) {
        std::perror("runrss: open");
        return 2;
    }
    const auto startTime = std::chrono::steady_clock::now();
    pid_t feeder = -1;
    pid_t pid = -1;
    if (feedArgv[0] != nullptr) {
        feeder = start(feedArgv, in, pipeEnds[1]);
        pid = start(argv + 3, pipeEnds[0], out, refusePipe);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
    } else {
        pid = start(argv + 3, in, out);
    }
    int status = 0;
    rusage usage{};
    bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
    for (long i = 1; i < times && waited; ++i) {
        int again = 0;
        rusage more{};
        pid = lseek(in, 0, SEEK_SET) == 0 ? start(argv + 3, in, out) : -1;
        waited = pid > 0 && wait4(pid, &again, 0, &more) == pid;
        usage.ru_maxrss = std::max(usage.ru_maxrss, more.ru_maxrss);
        if (status == 0)
            status = again;
    }
    int feedStatus = 0;
    const bool fed = feeder < 0 || (waitpid(feeder, &feedStatus, 0) == feeder);
    close(in);
    close(out);
    if (!waited || !fed || (feedArgv[0] != nullptr && feeder < 0)) {
        std::perror("runrss: fork/wait");
        return 2;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - startTime);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0 && !(WIFEXITED(feedStatus) && WEXITSTATUS(feedStatus) == 0))
        code = 2;
    std::printf("%lld %ld %d\n", static_cast<long long>(ns.count()), usage.ru_maxrss, code);
    return 0;
}
