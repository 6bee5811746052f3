#include "logpath.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The links one look-up may follow before the kernel gives up with
// ELOOP (its MAXSYMLINKS).
constexpr int LINKHOPS = 40;

// A directory already visited, known by what it is rather than by its
// name: two names of one directory are synced once.
struct Seen {
    dev_t dev;
    ino_t ino;
};

// The state of one walk, in fixed buffers, so that nothing here
// allocates.
struct Walk {
    char at[PATH_MAX];  // where the look-up stands: absolute, no link, no "." or ".."
    std::size_t atLen;
    char rest[PATH_MAX];      // what is left to look up
    char link[PATH_MAX];      // a link's target, then that with the rest after it
    Seen seen[LINKHOPS + 1];  // the directory of each link followed and of the file
    int seenCount;
    DirVisit visit;
    void* ctx;
};

// Goes down into name, or gives false when the path would be too long.
bool descend(Walk& w, std::string_view name)
{
    const std::size_t slash = w.atLen > 1 ? 1 : 0;  // "/" already ends in one
    if (w.atLen + slash + name.size() >= sizeof w.at)
        return false;
    if (slash != 0)
        w.at[w.atLen++] = '/';
    std::memcpy(w.at + w.atLen, name.data(), name.size());
    w.atLen += name.size();
    w.at[w.atLen] = '\0';
    return true;
}

// Goes up to the directory that holds where the walk stands: as the
// kernel does, from where a link led, not back along the link.  "/" is
// its own parent.
void ascend(Walk& w)
{
    while (w.atLen > 1 && w.at[w.atLen - 1] != '/')
        --w.atLen;
    if (w.atLen > 1)
        --w.atLen;
    w.at[w.atLen] = '\0';
}

// Visits the directory where the walk stands, unless it was visited.
int visitOnce(Walk& w)
{
    struct stat st {};
    if (stat(w.at, &st) != 0)
        return errno;
    for (int i = 0; i < w.seenCount; ++i) {
        if (w.seen[i].dev == st.st_dev && w.seen[i].ino == st.st_ino)
            return 0;
    }
    if (w.seenCount == LINKHOPS + 1)
        return ELOOP;  // unreachable: one directory per hop, and the file's
    w.seen[w.seenCount++] = {st.st_dev, st.st_ino};
    return w.visit(w.at, w.ctx);
}

// Follows the link where the walk stands: its directory visited, the
// rest of the path looked up from its target on.  after is what
// followed the link's name, a slash first unless empty.
int follow(Walk& w, std::string_view after)
{
    const ssize_t n = readlink(w.at, w.link, sizeof w.link);
    if (n < 0)
        return errno;
    if (n == 0)
        return ENOENT;  // as the kernel has an empty target
    const auto len = static_cast<std::size_t>(n);
    if (len + after.size() >= sizeof w.link)
        return ENAMETOOLONG;
    ascend(w);
    if (const int err = visitOnce(w); err != 0)
        return err;
    if (w.link[0] == '/') {
        w.atLen = 1;
        w.at[1] = '\0';
    }
    std::memcpy(w.link + len, after.data(), after.size());
    std::memcpy(w.rest, w.link, len + after.size());
    w.rest[len + after.size()] = '\0';
    return 0;
}

int walk(Walk& w)
{
    int hops = 0;
    std::string_view rest(w.rest);
    for (;;) {
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty())
            return EISDIR;  // the path ends in a directory, not a file
        const std::string_view name = rest.substr(0, rest.find('/'));
        const std::string_view after = rest.substr(name.size());
        rest = after;
        if (name == ".")
            continue;
        if (name == "..") {
            ascend(w);
            continue;
        }
        if (!descend(w, name))
            return ENAMETOOLONG;
        struct stat st {};
        if (lstat(w.at, &st) != 0)
            return errno;
        if (S_ISLNK(st.st_mode)) {
            if (++hops > LINKHOPS)
                return ELOOP;
            if (const int err = follow(w, after); err != 0)
                return err;
            rest = w.rest;
        } else if (after.empty()) {
            ascend(w);  // the file reached: its own directory
            return visitOnce(w);
        } else if (!S_ISDIR(st.st_mode)) {
            return ENOTDIR;
        }
    }
}

}  // namespace

// The path is looked up one name at a time, as the kernel does for
// open(): a link's target goes in front of what is left, from the
// link's directory or, when absolute, from "/"; ".." goes up from where
// the walk stands.
int visitLogDirectories(const char* path, DirVisit visit, void* ctx)
{
    Walk w;
    w.seenCount = 0;
    w.visit = visit;
    w.ctx = ctx;
    const std::size_t len = std::strlen(path);
    if (len == 0)
        return ENOENT;  // as the kernel has an empty path
    if (len >= sizeof w.rest)
        return ENAMETOOLONG;
    std::memcpy(w.rest, path, len + 1);
    if (path[0] == '/') {
        w.at[0] = '/';
        w.at[1] = '\0';
    } else if (getcwd(w.at, sizeof w.at) == nullptr) {
        return errno;
    }
    w.atLen = std::strlen(w.at);
    return walk(w);
}
