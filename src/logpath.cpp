#include "logpath.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// All of path before its last slash ("/" for a name at the root), into dir.
bool directoryOf(const char* path, char (&dir)[PATH_MAX])
{
    std::string_view p(path);
    const auto slash = p.rfind('/');
    p = slash == std::string_view::npos || slash == 0 ? "/" : p.substr(0, slash);
    if (p.size() >= sizeof dir)
        return false;
    std::memcpy(dir, p.data(), p.size());
    dir[p.size()] = '\0';
    return true;
}

}  // namespace

// For now the directory of the path and that of the file it leads to;
// the links in between are not yet walked.
int visitLogDirectories(const char* path, DirVisit visit, void* ctx)
{
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr)
        return errno;
    char pathDir[PATH_MAX];
    char fileDir[PATH_MAX];
    if (!directoryOf(path, pathDir) || !directoryOf(real, fileDir))
        return ENAMETOOLONG;
    if (const int err = visit(fileDir, ctx); err != 0)
        return err;
    return std::strcmp(pathDir, fileDir) == 0 ? 0 : visit(pathDir, ctx);
}
