// The watch of the log's way: inotify read where it is used, trusted on local file systems only.
#include "logwatch.hpp"

#include "descriptor.hpp"
#include "logpath.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// What is watched of a directory in which the look-up reads a name: the
// directory itself moved or removed, whatever it holds, and what could
// change the name read there.  A name that leads to a directory needs
// nothing more: that directory is watched in turn, and it moves or goes
// with its name (a directory that holds the way is not empty, so no
// rename can take its place).  A link's or the file's name can be
// removed, renamed away or renamed over; a name not there can be made.
// So a busy shared directory on the way (/tmp), whose names are all
// others', queues no event at all.
constexpr std::uint32_t SELF_CHANGES = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

std::uint32_t changesAt(Met met)
{
    switch (met) {
    case Met::Directory:
        return SELF_CHANGES;
    case Met::Link:
    case Met::File:
        return SELF_CHANGES | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    case Met::Nothing:
        break;
    }
    return SELF_CHANGES | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
}

// What says that the watch no longer sees everything: events were lost,
// or a watch went (its directory removed, its file system unmounted).
constexpr std::uint32_t WATCH_LOST = IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT;

constexpr std::int64_t SECOND = 1'000'000'000;

// File systems whose every change is made through this kernel, which
// tells inotify of it: the local ones.  A network file system, FUSE, 9p
// or an overlay (whose lower layers change beneath it) is not trusted.
constexpr unsigned long LOCAL_FS[] = {
    0xEF53,      // ext2, ext3, ext4
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
};

bool onLocalFileSystem(const char* dir)
{
    struct statfs fs {};
    if (statfs(dir, &fs) != 0)
        return false;
    for (const unsigned long type : LOCAL_FS) {
        if (static_cast<unsigned long>(fs.f_type) == type)
            return true;
    }
    return false;
}

std::int64_t monotonicNow()
{
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &t);  // fails only for a bad clock
    return std::int64_t{t.tv_sec} * SECOND + t.tv_nsec;
}

// One walk of the way: what it does at each name, and the first failure.
struct Walked {
    LogWatch& watch;
    int count = 0;
    bool same = true;  // (compare) every name as watched so far
};

// Stops a walk whose way is not wholly on local file systems, or longer
// than a watch holds.
int checkName(const char* dir, std::string_view /*name*/, Met /*met*/, void* ctx)
{
    auto& w = *static_cast<Walked*>(ctx);
    if (++w.count > WAY_NAMES || !onLocalFileSystem(dir))
        return EXDEV;
    return 0;
}

// Watches the directory in which the look-up reads name, and keeps the
// name.  A directory that is gone meanwhile fails the watch, as its
// change may have been missed.
int watchName(const char* dir, std::string_view name, Met met, void* ctx)
{
    auto& w = *static_cast<Walked*>(ctx);
    LogWatch& watch = w.watch;
    const std::size_t at =
        w.count == 0 ? 0 : watch.way[w.count - 1].at + watch.way[w.count - 1].len;
    if (w.count == WAY_NAMES || at + name.size() > sizeof watch.names || !onLocalFileSystem(dir))
        return EXDEV;
    struct stat st {};
    if (stat(dir, &st) != 0)
        return errno;
    // A directory met again keeps what it was watched for before.
    const int wd = inotify_add_watch(watch.fd, dir, changesAt(met));
    if (wd < 0)
        return errno;
    std::memcpy(watch.names + at, name.data(), name.size());
    watch.way[w.count++] = {fileIdOf(st), wd, met, static_cast<std::uint16_t>(at),
                            static_cast<std::uint16_t>(name.size())};
    return 0;
}

std::string_view nameOf(const LogWatch& watch, const WayName& n)
{
    return {watch.names + n.at, n.len};
}

// Compares each name the look-up reads now, and what it meets there,
// with the one watched there.
int compareName(const char* dir, std::string_view name, Met met, void* ctx)
{
    auto& w = *static_cast<Walked*>(ctx);
    const LogWatch& watch = w.watch;
    struct stat st {};
    if (w.count == watch.count || stat(dir, &st) != 0) {
        w.same = false;
        return EXDEV;
    }
    const WayName& n = watch.way[w.count++];
    w.same = fileIdOf(st) == n.dir && met == n.met && name == nameOf(watch, n);
    return w.same ? 0 : EXDEV;
}

// Whether the look-up of path reads the names watched, each in the
// directory watched and meeting what it met then: then every change that
// could make the path name another file is still seen.
bool sameWay(LogWatch& watch, const char* path)
{
    Walked w{watch};
    const int walked = walkLogPath(path, compareName, &w);
    return w.same && w.count == watch.count && walked != EXDEV;
}

// Whether an event concerns a name that the look-up reads.
bool onTheWay(const LogWatch& watch, const inotify_event& e)
{
    if (e.len == 0)
        return true;  // the directory itself, moved or removed
    const std::string_view name(e.name, strnlen(e.name, e.len));
    for (int i = 0; i < watch.count; ++i) {
        if (watch.way[i].wd == e.wd && nameOf(watch, watch.way[i]) == name)
            return true;
    }
    return false;
}

// Reads every event queued, without waiting: a change on the way sets
// changed, a lost event or watch ends the trust.
void readEvents(LogWatch& watch)
{
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = read(watch.fd, events, sizeof events);
        if (n <= 0) {
            // Nothing more queued (EAGAIN); any other failure leaves
            // events unread.
            if (n == 0 || errno != EAGAIN)
                watch.trusted = false;
            return;
        }
        // The kernel keeps each event aligned as the buffer is.
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if ((e->mask & WATCH_LOST) != 0)
                watch.trusted = false;
            else if (onTheWay(watch, *e))
                watch.changed = true;
            at += static_cast<ssize_t>(sizeof *e + e->len);
        }
    }
}

}  // namespace

void watchWay(LogWatch& watch, const char* path)
{
    watch.lookedUpAt = monotonicNow();
    // Every directory checked before any is watched: a watch once made
    // costs the kernel's grace period at the close.
    Walked check{watch};
    if (walkLogPath(path, checkName, &check) != 0)
        return;
    watch.fd = aboveStdio(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)).fd;
    if (watch.fd < 0)
        return;
    Walked w{watch};
    const int walked = walkLogPath(path, watchName, &w);
    watch.count = w.count;
    watch.trusted = walked == 0;
}

bool wayMayHaveChanged(LogWatch& watch)
{
    if (!watch.trusted)
        return true;
    readEvents(watch);
    return !watch.trusted || watch.changed || monotonicNow() - watch.lookedUpAt >= SECOND;
}

void lookedUp(LogWatch& watch, const char* path)
{
    if (!watch.trusted)
        return;
    watch.changed = false;
    watch.lookedUpAt = monotonicNow();
    if (!sameWay(watch, path))
        watch.trusted = false;
}

void lookUpAgain(LogWatch& watch)
{
    watch.changed = true;
}

void endWatch(LogWatch& watch)
{
    if (watch.fd >= 0)
        (void)close(watch.fd);  // holds no data
    watch.fd = -1;
    watch.trusted = false;
}
