// Runs a command with its standard input and output redirected and prints
// its wall time in nanoseconds, its peak resident memory in KiB and its
// exit status.  A small launcher, so that the child's peak is its own and
// not that of the interpreter that drives the benchmark.  With --feed
// PROGRAM, PROGRAM reads IN and the command reads PROGRAM's output through
// a pipe, as in `PROGRAM <IN | COMMAND >>OUT`; the time is the pipeline's,
// the memory and the status the command's (a feeder that fails is an exit
// status of 2).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts argv with the given standard input and output.
pid_t start(char** argv, int in, int out)
{
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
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
    if (argc < 4) {
        std::fputs("usage: runrss [--feed PROGRAM] IN OUT COMMAND [ARG...]\n", stderr);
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
        pid = start(argv + 3, pipeEnds[0], out);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
    } else {
        pid = start(argv + 3, in, out);
    }
    int status = 0;
    rusage usage{};
    const bool waited = pid > 0 && wait4(pid, &status, 0, &usage) == pid;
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
