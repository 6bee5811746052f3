// The walk of the log's path as the kernel looks it up, and its directories from / down.
#include "logpath.hpp"

#include "descriptor.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The links one look-up may follow before the kernel gives up with
// ELOOP (its MAXSYMLINKS).
constexpr int LINK_HOPS = 40;

// The state of one walk, in fixed buffers, so that nothing here
// allocates.
struct Walk {
    char at[PATH_MAX];  // where the look-up stands: absolute, no link, no "." or ".."
    std::size_t atLen;
    char rest[PATH_MAX];  // what is left to look up
    char link[PATH_MAX];  // a link's target, then that with the rest after it
    WayVisit visit;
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

// Tells the visitor what the look-up met at name, read in the directory
// that the first dirLen bytes of where the walk stands name.
int tell(Walk& w, std::size_t dirLen, std::string_view name, Met met)
{
    const char cut = w.at[dirLen];
    w.at[dirLen] = '\0';
    const int err = w.visit(w.at, name, met, w.ctx);
    w.at[dirLen] = cut;
    return err;
}

// The look-up fails at name, read in that directory: told as such, then
// err, unless the visit failed.
int fail(Walk& w, std::size_t dirLen, std::string_view name, int err)
{
    const int visited = tell(w, dirLen, name, Met::Nothing);
    return visited != 0 ? visited : err;
}

// Follows the link name where the walk stands, read in the directory of
// dirLen bytes: told there, the rest of the path looked up from its
// target on.  after is what followed the link's name, a slash first
// unless empty.
int follow(Walk& w, std::size_t dirLen, std::string_view name, std::string_view after)
{
    const ssize_t n = readlink(w.at, w.link, sizeof w.link);
    if (n < 0)
        return fail(w, dirLen, name, errno);
    if (n == 0)
        return fail(w, dirLen, name, ENOENT);  // as the kernel has an empty target
    const auto len = static_cast<std::size_t>(n);
    if (len + after.size() >= sizeof w.link)
        return fail(w, dirLen, name, ENAMETOOLONG);
    ascend(w);
    if (const int err = tell(w, w.atLen, name, Met::Link); err != 0)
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
        const std::size_t dirLen = w.atLen;
        if (name == "." || name == "..") {
            if (const int err = tell(w, dirLen, name, Met::Directory); err != 0)
                return err;
            if (name == "..")
                ascend(w);
            continue;
        }
        if (!descend(w, name))
            return fail(w, dirLen, name, ENAMETOOLONG);
        struct stat st {};
        if (lstat(w.at, &st) != 0)
            return fail(w, dirLen, name, errno);
        if (S_ISLNK(st.st_mode)) {
            if (++hops > LINK_HOPS)
                return fail(w, dirLen, name, ELOOP);
            if (const int err = follow(w, dirLen, name, after); err != 0)
                return err;
            rest = w.rest;
        } else if (after.empty()) {
            ascend(w);  // the file reached, in its own directory
            return tell(w, w.atLen, name, Met::File);
        } else if (!S_ISDIR(st.st_mode)) {
            return fail(w, dirLen, name, ENOTDIR);
        } else if (const int err = tell(w, dirLen, name, Met::Directory); err != 0) {
            return err;
        }
    }
}

// The directories that visitLogDirectories remembers.  A way that passes
// through more than this many has the ones past them visited each time
// they come: a directory synced twice is no harm.
constexpr int WAY_DIRS = 128;

// What visitLogDirectories keeps of a walk: the directories visited,
// known by what they are rather than by their names: two names of one
// directory are synced once.
struct Kept {
    FileId seen[WAY_DIRS];
    int count = 0;
    DirVisit visit;
    void* ctx;
};

// Every directory in which the look-up reads a name holds an entry that
// the way depends on, whatever was met there: where the look-up fails,
// the name read there is what a path that leads nowhere for now depends
// on too.
int keepWayDirectory(const char* dir, std::string_view /*name*/, Met /*met*/, void* ctx)
{
    auto& k = *static_cast<Kept*>(ctx);
    struct stat st {};
    if (stat(dir, &st) != 0)
        return errno;
    for (int i = 0; i < k.count; ++i) {
        if (k.seen[i] == fileIdOf(st))
            return 0;
    }
    if (k.count < WAY_DIRS)
        k.seen[k.count++] = fileIdOf(st);
    return k.visit(dir, k.ctx);
}

}  // namespace

// The path is looked up one name at a time, as the kernel does for
// open(): a link's target goes in front of what is left, from the
// link's directory or, when absolute, from "/"; ".." goes up from where
// the walk stands.
int walkLogPath(const char* path, WayVisit visit, void* ctx)
{
    Walk w;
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

int visitLogDirectories(const char* path, DirVisit visit, void* ctx)
{
    Kept k;
    k.visit = visit;
    k.ctx = ctx;
    return walkLogPath(path, keepWayDirectory, &k);
}
