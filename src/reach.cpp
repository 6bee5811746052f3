// The reach at start: the log's and the pending directory's ways, walked and held by descriptor.
#include "reach.hpp"

#include "descriptor.hpp"
#include "diagnostic.hpp"
#include "logpath.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int DIR_PATH = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whose directories and links a way may pass through.
struct Trust {
    uid_t self = 0;
    bool inUserNamespace = false;  // owners it does not map show as overflow
    uid_t overflow = 0;
};

// The first line of a small file under /proc, or "" when it cannot be read.
std::string_view readProcLine(const char* path, char* buf, std::size_t size)
{
    const Opened f = openAbove(path, O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return {};
    const ssize_t n = read(f.fd, buf, size - 1);
    (void)close(f.fd);  // read only: nothing can be lost
    if (n <= 0)
        return {};
    std::string_view text(buf, static_cast<std::size_t>(n));
    return text.substr(0, text.find('\n'));
}

Trust trustOfThisRun()
{
    Trust t;
    t.self = geteuid();
    char buf[128];
    // The initial namespace maps every uid to itself: "0 0 4294967295".
    std::string_view map = readProcLine("/proc/self/uid_map", buf, sizeof buf);
    while (map.starts_with(' '))
        map.remove_prefix(1);
    if (map.empty() || map.starts_with("0 ")) {
        const auto last = map.find_last_of(' ');
        if (map.empty() || map.substr(last + 1) == "4294967295")
            return t;
    }
    t.inUserNamespace = true;
    t.overflow = 65534;
    const std::string_view ov = readProcLine("/proc/sys/kernel/overflowuid", buf, sizeof buf);
    if (!ov.empty()) {
        uid_t v = 0;
        for (const char c : ov)
            v = v * 10 + static_cast<uid_t>(c - '0');
        t.overflow = v;
    }
    return t;
}

bool trusted(const Trust& t, uid_t owner)
{
    return owner == 0 || owner == t.self || (t.inUserNamespace && owner == t.overflow);
}

// The state of one walk, in fixed buffers: nothing here allocates.
struct Walk {
    int at = -1;      // the directory where the walk stands
    WalkPlace place;  // its absolute path, kept as the walk of the log's path keeps its own
    WayLeft left;
    char pathDirAt[PATH_MAX] = "";  // the log's: the directory of the path's own last name
    int hops = 0;
    bool keepParent = false;  // the directory before the last one gone into is kept
    int parent = -1;          // as parent
};

enum class Step { OK, FAILED, UNSAFE };

// How a walk ended: where it got to is in the walk and the reach; why it
// stopped short, here.
struct WalkEnd {
    Step step = Step::OK;
    int err = 0;  // FAILED: as the open's look-up would fail
};

// "lead what tail" as the reason for subject.
void refuse(Refusal& why, const char* subject, const char* lead, const char* what,
            const char* tail = "")
{
    why.subject = subject;
    (void)std::snprintf(why.reason, sizeof why.reason, "%s%s%s", lead, what, tail);
}

// What follows a name in a reason: who owns it, or its mode.
struct Tail {
    char text[96];
};

Tail ownedBy(uid_t uid)
{
    Tail t;
    (void)std::snprintf(t.text, sizeof t.text, ", owned by uid %ld", static_cast<long>(uid));
    return t;
}

Tail writableBy(mode_t mode)
{
    Tail t;
    (void)std::snprintf(t.text, sizeof t.text,
                        ", which its group or others may write (mode %lo, no sticky bit)",
                        static_cast<unsigned long>(mode & 07777));
    return t;
}

// Whether the directory where the walk stands may be read a name in:
// owned by root or the run's user, written by nobody else.
bool safeDirectory(Walk& w, const Trust& t, const char* subject, Refusal& why)
{
    struct stat st {};
    if (fstat(w.at, &st) != 0) {
        refuse(why, subject, "refused: cannot be checked: ", w.place.path);
        return false;
    }
    if (!trusted(t, st.st_uid)) {
        refuse(why, subject, "refused: its way passes through ", w.place.path,
               ownedBy(st.st_uid).text);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        refuse(why, subject, "refused: its way passes through ", w.place.path,
               writableBy(st.st_mode).text);
        return false;
    }
    return true;
}

// Goes down into the directory name, or up for "..".
int moveTo(Walk& w, std::string_view name)
{
    char part[NAME_MAX + 1];
    if (name.size() > NAME_MAX)
        return ENAMETOOLONG;
    std::memcpy(part, name.data(), name.size());
    part[name.size()] = '\0';
    // O_PATH descriptors hold no data: their closes cannot lose any.
    if (w.parent >= 0)
        (void)close(w.parent);
    w.parent = -1;
    const Opened next = openAtAbove(w.at, part, DIR_PATH);
    if (next.fd < 0)
        return next.err;
    if (w.keepParent)
        w.parent = w.at;
    else
        (void)close(w.at);
    w.at = next.fd;
    if (name == "..")
        ascend(w.place);
    else if (!descend(w.place, name))
        return ENAMETOOLONG;
    return 0;
}

int toRoot(Walk& w)
{
    const Opened root = openAbove("/", DIR_PATH);
    if (root.fd < 0)
        return root.err;
    if (w.at >= 0)
        (void)close(w.at);
    if (w.parent >= 0)
        (void)close(w.parent);
    w.parent = -1;
    w.at = root.fd;
    standAtRoot(w.place);
    return 0;
}

// Keeps the directory where the walk stands among the entries, once:
// gives its index, or -1 when it cannot be kept.
int keepEntry(Reach& r, const Walk& w, int* err)
{
    struct stat st {};
    if (fstat(w.at, &st) != 0) {
        *err = errno;
        return -1;
    }
    for (int i = 0; i < r.entryCount; ++i) {
        if (r.entries[i].id == fileIdOf(st))
            return i;
    }
    if (r.entryCount == REACH_DIRS) {
        *err = ELOOP;  // unreachable: one directory per hop, and the file's
        return -1;
    }
    // A descriptor of its own, as the walk moves on: "." names nothing
    // that anyone could change.
    const Opened copy = openAtAbove(w.at, ".", DIR_PATH);
    if (copy.fd < 0) {
        *err = copy.err;
        return -1;
    }
    r.entries[r.entryCount] = {copy.fd, fileIdOf(st)};
    return r.entryCount++;
}

// Looks path up one name at a time, as the kernel does for open(): a
// link's target goes in front of what is left, from the link's directory
// or, when absolute, from "/".  Each directory a name is read in, and
// each link, is checked first.  For the log (entries given) the walk
// stops at the last name, which may be missing, and keeps the directories
// of the links and of the file; for the pending directory it opens the
// last name as a directory, into *dirFd.
WalkEnd walkWay(Walk& w, const char* path, const char* subject, const Trust& t, Reach* log,
                int* dirFd, Refusal& why)
{
    WalkEnd end;
    const auto failed = [&end](int err) {
        end.step = Step::FAILED;
        end.err = err;
        return end;
    };
    const std::size_t len = std::strlen(path);
    if (len == 0 || path[0] != '/')
        return failed(ENOENT);  // the paths are absolute, as configure makes sure
    if (len >= sizeof w.left.rest)
        return failed(ENAMETOOLONG);
    std::memcpy(w.left.rest, path, len + 1);
    if (const int err = toRoot(w); err != 0)
        return failed(err);
    bool pathsLast = true;  // the first last name met is the path's own
    std::string_view rest(w.left.rest);
    for (;;) {
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty()) {
            // The path ends in a directory: that is where the walk stands.
            if (log != nullptr)
                return failed(EISDIR);
            *dirFd = w.at;
            w.at = -1;
            return end;
        }
        const std::string_view name = rest.substr(0, rest.find('/'));
        const std::string_view after = rest.substr(name.size());
        rest = after;
        if (name == ".")
            continue;
        if (!safeDirectory(w, t, subject, why)) {
            end.step = Step::UNSAFE;
            return end;
        }
        if (name == "..") {
            if (const int err = moveTo(w, name); err != 0)
                return failed(err);
            continue;
        }
        if (name.size() > NAME_MAX)
            return failed(ENAMETOOLONG);
        char part[NAME_MAX + 1];
        std::memcpy(part, name.data(), name.size());
        part[name.size()] = '\0';
        const bool last = after.find_first_not_of('/') == std::string_view::npos;
        struct stat st {};
        const bool found = fstatat(w.at, part, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!found && (errno != ENOENT || !last || log == nullptr))
            return failed(errno);
        if (log != nullptr && last && after.empty() && pathsLast) {
            int err = 0;
            log->pathDir = keepEntry(*log, w, &err);
            if (log->pathDir < 0)
                return failed(err);
            std::memcpy(w.pathDirAt, w.place.path, w.place.len + 1);
            pathsLast = false;
        }
        if (found && S_ISLNK(st.st_mode)) {
            if (!trusted(t, st.st_uid)) {
                // Named by the place the walk would stand at, where the
                // walk ends: the directory's own path when that is too long.
                (void)descend(w.place, name);
                refuse(why, subject, "refused: its way passes through the link ", w.place.path,
                       ownedBy(st.st_uid).text);
                end.step = Step::UNSAFE;
                return end;
            }
            if (++w.hops > LINK_HOPS)
                return failed(ELOOP);
            if (log != nullptr) {
                int err = 0;
                if (keepEntry(*log, w, &err) < 0)
                    return failed(err);
            }
            const ssize_t n = readlinkat(w.at, part, w.left.link, sizeof w.left.link);
            if (n <= 0)
                return failed(n == 0 ? ENOENT : errno);
            const auto size = static_cast<std::size_t>(n);
            if (!linkFits(size, after))
                return failed(ENAMETOOLONG);
            takeLink(w.left, size, after);
            rest = w.left.rest;
            if (w.left.rest[0] == '/') {
                if (const int err = toRoot(w); err != 0)
                    return failed(err);
            }
            continue;
        }
        if (last && log != nullptr && (!found || !S_ISDIR(st.st_mode))) {
            // The file reached, or the name at which the open makes it.
            int err = 0;
            log->fileDir = keepEntry(*log, w, &err);
            if (log->fileDir < 0)
                return failed(err);
            std::memcpy(log->fileName, part, name.size() + 1);
            return end;
        }
        if (found && !S_ISDIR(st.st_mode))
            return failed(ENOTDIR);
        if (const int err = moveTo(w, name); err != 0)
            return failed(err);
    }
}

// A regular-file log is written and created beneath its directories:
// never beneath the root, nor in the kernel's own file systems.
bool systemDirectory(int fd, const char* path)
{
    for (const std::string_view top : {"/proc", "/sys", "/dev"}) {
        const std::string_view p(path);
        if (p.starts_with(top) && (p.size() == top.size() || p[top.size()] == '/'))
            return true;
    }
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
        return true;
    struct stat root {};
    struct stat here {};
    return stat("/", &root) == 0 && fstat(fd, &here) == 0 && fileIdOf(root) == fileIdOf(here);
}

// Whether the directory fd is dir or lies beneath it, going up by "..",
// "../.." and so on from fd: no descriptor is opened, so none can be
// short.  Gives 1 or 0, or -1 with errno when a look-up failed.
int beneath(int fd, const HeldDir& dir)
{
    char up[PATH_MAX] = "";
    std::size_t len = 0;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return -1;
    for (;;) {
        if (fileIdOf(st) == dir.id)
            return 1;
        const std::string_view step = len == 0 ? ".." : "/..";
        if (len + step.size() >= sizeof up)
            return 0;  // deeper than any path can name
        std::memcpy(up + len, step.data(), step.size() + 1);
        len += step.size();
        struct stat parent {};
        if (fstatat(fd, up, &parent, 0) != 0)
            return -1;
        if (fileIdOf(parent) == fileIdOf(st))
            return 0;  // the root is its own parent
        st = parent;
    }
}

bool isDescriptorShortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// The log's way first: a run that cannot check it stops.
bool walkLogWay(Reach& r, const char* logPath, const Trust& t, Refusal& why, bool* walked)
{
    Walk w;
    const WalkEnd log = walkWay(w, logPath, logPath, t, &r, nullptr, why);
    if (w.at >= 0)
        (void)close(w.at);
    *walked = log.step == Step::OK;
    if (log.step == Step::UNSAFE) {
        why.logUnopened = true;
        return false;
    }
    if (log.step == Step::FAILED) {
        // The open would fail the same way, and tells it; a walk cut short
        // for want of descriptors or memory would leave the log unchecked.
        if (!isDescriptorShortage(log.err))
            return true;
        refuse(why, logPath, "", std::strerror(log.err));
        why.logUnopened = true;
        return false;
    }
    // Where the walk stopped is the file's directory.  A file there that
    // is not a regular one (a FIFO, a device) is never opened anew and
    // gets no grant.
    struct stat st {};
    const bool regular =
        fstatat(r.entries[r.fileDir].fd, r.fileName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISREG(st.st_mode);
    for (const auto& [dir, at] : {std::pair{r.entries[r.fileDir].fd, w.place.path},
                                  std::pair{r.entries[r.pathDir].fd, w.pathDirAt}}) {
        if (regular && systemDirectory(dir, at)) {
            refuse(why, logPath, "refused: a log file may not lie in ", at);
            why.logUnopened = true;
            return false;
        }
    }
    std::memcpy(r.fileDirAt, w.place.path, w.place.len + 1);
    std::memcpy(r.pathDirAt, w.pathDirAt, sizeof r.pathDirAt);
    return true;
}

// The log and the pending directory kept apart.  The pending directory
// need not be searchable, so the way up from it starts at its parent.
bool checkLayout(const Reach& r, const char* logPath, const char* pendDir, int pendParent,
                 Refusal& why)
{
    for (const int i : {r.fileDir, r.pathDir}) {
        const HeldDir& dir = r.entries[i];
        const int logBeneath = beneath(dir.fd, r.pend);
        int pendBeneath = 0;
        if (logBeneath == 0)
            pendBeneath =
                r.pend.id == dir.id ? 1 : beneath(pendParent >= 0 ? pendParent : r.pend.fd, dir);
        if (logBeneath < 0 || pendBeneath < 0) {
            // A layout that cannot be checked is not taken for a safe one.
            refuse(why, logPath, "refused: its place cannot be checked: ", std::strerror(errno));
            return false;
        }
        if (logBeneath != 0) {
            refuse(why, logPath, "refused: the log lies beneath the pending directory ", pendDir);
            return false;
        }
        if (pendBeneath != 0) {
            refuse(why, pendDir, "refused: the pending directory lies beneath the log's directory ",
                   i == r.fileDir ? r.fileDirAt : r.pathDirAt);
            return false;
        }
    }
    return true;
}

}  // namespace

bool openReach(Reach& r, const char* logPath, const char* pendDir, Refusal& why)
{
    const Trust t = trustOfThisRun();
    bool walked = false;
    if (!walkLogWay(r, logPath, t, why, &walked))
        return false;
    Walk w;
    w.keepParent = true;
    int pendFd = -1;
    const WalkEnd pend = walkWay(w, pendDir, pendDir, t, nullptr, &pendFd, why);
    if (w.at >= 0)
        (void)close(w.at);
    bool ok = pend.step != Step::UNSAFE;
    r.pendErr = pend.err;
    if (ok && pendFd >= 0) {
        struct stat st {};
        if (fstat(pendFd, &st) == 0) {
            r.pend = {pendFd, fileIdOf(st)};
        } else {
            r.pendErr = errno;
            (void)close(pendFd);
        }
    }
    // A directory that is not there, or not one, is the records' to tell
    // at the first marker; a run short of descriptors or memory is told
    // now, as the records would blame the directory.
    r.pendTold = ok && r.pend.fd < 0 && isDescriptorShortage(r.pendErr);
    if (r.pendTold)
        warn(pendDir, std::strerror(r.pendErr));
    if (ok && walked && r.pend.fd >= 0)
        ok = checkLayout(r, logPath, pendDir, w.parent, why);
    if (w.parent >= 0)
        (void)close(w.parent);
    return ok;
}

bool checkOpenedLog(Reach& r, const char* logPath, bool regular, Refusal& why)
{
    // Opened by its path, where the walk could not go: the open did not
    // fail as the walk did, so the way changed between them.
    if (r.fileDir < 0) {
        refuse(why, logPath, "refused: its way changed while it was opened", "");
        return false;
    }
    r.logIsFile = regular;
    return true;
}

void releaseLogDirectories(Reach& r)
{
    for (int i = 0; i < r.entryCount; ++i) {
        (void)close(r.entries[i].fd);  // an O_PATH descriptor holds no data
        r.entries[i].fd = -1;
    }
}
