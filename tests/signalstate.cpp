// Runs a program with the signal state that a parent may hand on across
// exec, which posix_spawn cannot give: signals blocked or ignored, an
// alarm or an interval timer pending.
// usage: signalstate [block=N,...] [ignore=N,...] [alarm=SECONDS] [itimer=MS]
// (itimer: first in half a second, then every MS milliseconds)
//                    -- PROGRAM [ARG...]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The signal numbers of a comma-separated list.
sigset_t signalsOf(const char* list)
{
    sigset_t set;
    sigemptyset(&set);
    for (const char* p = list; *p != '\0';) {
        char* end = nullptr;
        sigaddset(&set, static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
    }
    return set;
}

bool apply(std::string_view arg)
{
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view key = arg.substr(0, eq);
    const char* value = arg.data() + eq + 1;
    if (key == "block") {
        const sigset_t set = signalsOf(value);
        return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
    }
    if (key == "ignore") {
        const sigset_t set = signalsOf(value);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&set, sig) == 1 && std::signal(sig, SIG_IGN) == SIG_ERR)
                return false;
        }
        return true;
    }
    if (key == "alarm") {
        alarm(static_cast<unsigned>(std::strtoul(value, nullptr, 10)));
        return true;
    }
    if (key == "itimer") {
        const long ms = std::strtol(value, nullptr, 10);
        itimerval t{};
        t.it_interval.tv_sec = ms / 1000;
        t.it_interval.tv_usec = ms % 1000 * 1000;
        // The first expiry leaves the exec ample time: until then, the
        // default action would end this process.
        t.it_value.tv_usec = 500L * 1000;
        return setitimer(ITIMER_REAL, &t, nullptr) == 0;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        if (!apply(argv[i])) {
            std::fprintf(stderr, "signalstate: cannot apply %s\n", argv[i]);
            return 127;
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: signalstate [SETTING...] -- PROGRAM [ARG...]\n");
        return 127;
    }
    execv(argv[i + 1], argv + i + 1);
    std::perror("signalstate: exec");
    return 127;
}
