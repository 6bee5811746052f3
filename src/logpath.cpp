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

// The state of one walk, in fixed buffers, so that nothing here
// allocates.
struct Walk {
    WalkPlace at;  // where the look-up stands
    WayLeft left;
    WayVisit visit;
    void* ctx;
};

// Tells the visitor what the look-up met at name, read in the directory
// that the first dirLen bytes of where the walk stands name.
int tell(Walk& w, std::size_t dirLen, std::string_view name, Met met)
{
    const char cut = w.at.path[dirLen];
    w.at.path[dirLen] = '\0';
    const int err = w.visit(w.at.path, name, met, w.ctx);
    w.at.path[dirLen] = cut;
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
// unless empty.  The link is told before what is left is made anew, as
// name lies in it.
int follow(Walk& w, std::size_t dirLen, std::string_view name, std::string_view after)
{
    const ssize_t n = readlink(w.at.path, w.left.link, sizeof w.left.link);
    if (n < 0)
        return fail(w, dirLen, name, errno);
    if (n == 0)
        return fail(w, dirLen, name, ENOENT);  // as the kernel has an empty target
    const auto len = static_cast<std::size_t>(n);
    if (!linkFits(len, after))
        return fail(w, dirLen, name, ENAMETOOLONG);
    ascend(w.at);
    if (const int err = tell(w, w.at.len, name, Met::Link); err != 0)
        return err;
    if (w.left.link[0] == '/')
        standAtRoot(w.at);
    takeLink(w.left, len, after);
    return 0;
}

int walk(Walk& w)
{
    int hops = 0;
    std::string_view rest(w.left.rest);
    for (;;) {
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty())
            return EISDIR;  // the path ends in a directory, not a file
        const std::string_view name = rest.substr(0, rest.find('/'));
        const std::string_view after = rest.substr(name.size());
        rest = after;
        const std::size_t dirLen = w.at.len;
        if (name == "." || name == "..") {
            if (const int err = tell(w, dirLen, name, Met::Directory); err != 0)
                return err;
            if (name == "..")
                ascend(w.at);
            continue;
        }
        if (!descend(w.at, name))
            return fail(w, dirLen, name, ENAMETOOLONG);
        struct stat st {};
        if (lstat(w.at.path, &st) != 0)
            return fail(w, dirLen, name, errno);
        if (S_ISLNK(st.st_mode)) {
            if (++hops > LINK_HOPS)
                return fail(w, dirLen, name, ELOOP);
            if (const int err = follow(w, dirLen, name, after); err != 0)
                return err;
            rest = w.left.rest;
        } else if (after.empty()) {
            ascend(w.at);  // the file reached, in its own directory
            return tell(w, w.at.len, name, Met::File);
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

void standAtRoot(WalkPlace& at)
{
    at.path[0] = '/';
    at.path[1] = '\0';
    at.len = 1;
}

bool descend(WalkPlace& at, std::string_view name)
{
    const std::size_t slash = at.len > 1 ? 1 : 0;  // "/" already ends in one
    if (at.len + slash + name.size() >= sizeof at.path)
        return false;
    if (slash != 0)
        at.path[at.len++] = '/';
    std::memcpy(at.path + at.len, name.data(), name.size());
    at.len += name.size();
    at.path[at.len] = '\0';
    return true;
}

void ascend(WalkPlace& at)
{
    while (at.len > 1 && at.path[at.len - 1] != '/')
        --at.len;
    if (at.len > 1)
        --at.len;
    at.path[at.len] = '\0';
}

bool linkFits(std::size_t size, std::string_view after)
{
    return size + after.size() < PATH_MAX;
}

void takeLink(WayLeft& left, std::size_t size, std::string_view after)
{
    // after may lie in rest: the two are joined in link first.
    std::memcpy(left.link + size, after.data(), after.size());
    std::memcpy(left.rest, left.link, size + after.size());
    left.rest[size + after.size()] = '\0';
}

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
    if (len >= sizeof w.left.rest)
        return ENAMETOOLONG;
    std::memcpy(w.left.rest, path, len + 1);
    if (path[0] == '/')
        standAtRoot(w.at);
    else if (getcwd(w.at.path, sizeof w.at.path) == nullptr)
        return errno;
    else
        w.at.len = std::strlen(w.at.path);
    return walk(w);
}

int visitLogDirectories(const char* path, DirVisit visit, void* ctx)
{
    Kept k;
    k.visit = visit;
    k.ctx = ctx;
    return walkLogPath(path, keepWayDirectory, &k);
}
