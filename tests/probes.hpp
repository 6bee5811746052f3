// What the tests ask of this build and this machine before they run: what
// the build was made with, who runs the tests, and what the machine has.
// A test that cannot run here skips, saying why (see skips.sh); as root in
// a full build nothing skips.  The facts known only when the tests are
// compiled are given here once, so that the tests ask them at run time.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace sandbox {

// The sanitizers' runtime is in the builds (the asan preset): it reserves
// far more address space than the program itself takes.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
constexpr bool SANITIZED = __has_feature(address_sanitizer);
#else
constexpr bool SANITIZED = false;
#endif

// 32-bit x86, whose C library makes some calls through others (socketcall).
#if defined(__i386__)
constexpr bool I386 = true;
#else
constexpr bool I386 = false;
#endif

// The sandbox build without its confinement, where the tree builds one
// (ACKSWEEP_CONFINE); where it does not, the sandbox build is unconfined
// already.
#if defined(UNCONFINED_BIN)
constexpr const char* UNCONFINED_BUILD = UNCONFINED_BIN;
#else
constexpr const char* UNCONFINED_BUILD = SANDBOX_BIN;
#endif

inline bool asRoot()
{
    return geteuid() == 0;
}

// Whether the tool at path is there to run.
inline bool installed(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

// Whether a user other than root could reach path: every directory above
// it searchable by others, and its file system not mounted noexec.
inline bool reachableByOthers(std::string path, std::string* why)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
        *why = path + " lies on a file system mounted noexec";
        return false;
    }
    while (path.size() > 1) {
        path = std::filesystem::path(path).parent_path().string();
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            *why = path + " is not searchable by other users";
            return false;
        }
    }
    return true;
}

}  // namespace sandbox
