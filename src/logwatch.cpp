#include "logwatch.hpp"

#include "descriptor.hpp"
#include "logpath.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// What changes where a look-up of the path reads a name: an entry made,
// removed or renamed, a directory's rights, the directory itself moved.
constexpr std::uint32_t WAYCHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One watch of the way: the inotify descriptor, the directories told,
// and the first that could not be watched.
struct Watching {
    int fd;
    int told = 0;
    int err = 0;
};

// Watches a directory in which the look-up reads a name, whatever it met
// there.  One that is gone meanwhile is no failure: the change that took
// it was seen where it was.
int watchDirectory(const char* dir, Met /*met*/, void* ctx)
{
    auto& w = *static_cast<Watching*>(ctx);
    ++w.told;
    if (inotify_add_watch(w.fd, dir, WAYCHANGES) >= 0 || errno == ENOENT || errno == ENOTDIR)
        return 0;
    w.err = errno;
    return w.err;
}

// Watches every directory in which the look-up of path reads a name: each
// directory on its way, and on the way of every link met there.  Where
// the look-up fails (a name not there yet, a link that leads nowhere),
// the directory where it fails is watched: a change there is what mends
// it.  False when a directory that is there cannot be watched, or the
// way is too long to follow.  Made without allocating: it runs before
// every write-out after a change.
bool watchAll(int fd, const char* path)
{
    Watching w{fd};
    const int walked = walkLogPath(path, watchDirectory, &w);
    return w.err == 0 && w.told > 0 && walked != ENAMETOOLONG;
}

}  // namespace

void watchWay(LogWatch& watch, const char* path, volatile std::sig_atomic_t* changed)
{
    const int fd = aboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd < 0)
        return;
    watch.changed = changed;
    *changed = 1;  // the first write-out looks the path up
    // Each event queued sends SIGIO to this process.
    if (fcntl(fd, F_SETOWN, getpid()) != 0 || fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) != 0 ||
        !watchAll(fd, path)) {
        (void)close(fd);  // holds no data
        return;
    }
    watch.fd = fd;
}

bool wayMayHaveChanged(const LogWatch& watch)
{
    return watch.fd < 0 || *watch.changed != 0;
}

void rewatch(LogWatch& watch, const char* path)
{
    if (watch.fd < 0)
        return;
    *watch.changed = 0;
    alignas(inotify_event) char events[4096];
    while (read(watch.fd, events, sizeof events) > 0) {
    }
    if (!watchAll(watch.fd, path))
        endWatch(watch);
}

void lookUpAgain(LogWatch& watch)
{
    if (watch.changed != nullptr)
        *watch.changed = 1;
}

void endWatch(LogWatch& watch)
{
    if (watch.fd >= 0)
        (void)close(watch.fd);  // holds no data
    watch.fd = -1;
}
