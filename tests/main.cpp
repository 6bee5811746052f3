// The main of the process tests.  The builds they run have their paths
// fixed beneath one base directory, so before its tests run each test
// process mounts a fresh tmpfs of its own over the directory that holds
// that base (/tmp), in a mount namespace of its own: tests in separate
// processes (ctest -j) then never see each other's trees, and nothing
// that other processes make and remove in /tmp makes events on the way
// of the logs the tests watch.  The build and source trees, when they lie
// in there, are mounted back in place.  As root the namespace needs nothing more; any
// other user makes it inside a user namespace of its own, in which it keeps
// its own uid and gives up the capabilities that came with it, so the tests
// see what that user sees.  Where neither is allowed, the processes take
// the base in turn, through a lock beside it.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const std::string BASE = TEST_BASE;

// The directory that holds the base, and the trees the tests read from.
const std::string TMPDIR = BASE.substr(0, BASE.rfind('/'));
const std::string KEPT[] = {TEST_BUILD_TREE, TEST_SOURCE_TREE};

// The shared directory as it was before the private one covered it.
int sharedTmp = -1;

// The base in a shared directory: never use what another user put there.
std::string makeBase()
{
    if (mkdir(BASE.c_str(), 0755) != 0 && errno != EEXIST)
        return BASE + ": " + std::strerror(errno);
    struct stat st {};
    if (lstat(BASE.c_str(), &st) != 0)
        return BASE + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return BASE + " exists and is not a directory of this user's";
    // chmod too, so that the umask cannot keep uid 65534 out.
    if (chmod(BASE.c_str(), 0755) != 0)
        return BASE + ": " + std::strerror(errno);
    return "";
}

std::string writeProc(const char* file, const std::string& text)
{
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    if (fd >= 0)
        close(fd);
    return written ? "" : std::string(file) + ": " + std::strerror(err);
}

// A user namespace in which this process keeps its uid and gid; refused
// tells that the kernel refused the namespace itself.
std::string ownUserNamespace(bool* refused)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *refused = true;
        return std::string("unshare: ") + std::strerror(errno);
    }
    std::string why = writeProc("/proc/self/setgroups", "deny");
    if (why.empty())
        why =
            writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    if (why.empty())
        why =
            writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    return why;
}

// The capabilities the user namespace gave: without them the tests meet
// the permission bits as the user does.
std::string dropCapabilities()
{
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &head, none) != 0)
        return std::string("capset: ") + std::strerror(errno);
    return "";
}

// Mounts the top directory below TMPDIR that holds tree from the shared
// directory back into the private one, when tree lies in there.
std::string mountBack(const std::string& tree)
{
    if (!tree.starts_with(TMPDIR + "/"))
        return "";
    const std::string top = tree.substr(0, tree.find('/', TMPDIR.size() + 1));
    const std::string from =
        "/proc/self/fd/" + std::to_string(sharedTmp) + top.substr(TMPDIR.size());
    if (mkdir(top.c_str(), 0755) != 0 && errno != EEXIST)
        return top + ": " + std::strerror(errno);
    if (mount(from.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return top + " mounted back: " + std::strerror(errno);
    return "";
}

// Mounts a fresh tmpfs over the directory that holds the base: it lives
// in memory, so that the many files the tests make and remove at once do
// not queue at the disk, it is quiet, and it goes with the namespace,
// however the process ends.
std::string mountFresh()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    sharedTmp = open(TMPDIR.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sharedTmp < 0)
        return TMPDIR + ": " + std::strerror(errno);
    if (mount("tmpfs", TMPDIR.c_str(), "tmpfs", 0, "mode=1777") != 0)
        return "tmpfs over " + TMPDIR + ": " + std::strerror(errno);
    for (const std::string& tree : KEPT) {
        if (std::string why = mountBack(tree); !why.empty())
            return why;
    }
    if (mkdir(BASE.c_str(), 0755) != 0 || chmod(BASE.c_str(), 0755) != 0)
        return BASE + ": " + std::strerror(errno);
    return "";
}

// Copies the private tree out of the namespace, to look at after a failed
// test; where it went, or why it could not.
std::string keepTree()
{
    const std::string name = BASE.substr(TMPDIR.size()) + ".XXXXXX";
    std::string dir = "/proc/self/fd/" + std::to_string(sharedTmp) + name;
    if (mkdtemp(dir.data()) == nullptr)
        return "not kept: " + TMPDIR + name + ": " + std::strerror(errno);
    const std::string shown = TMPDIR + dir.substr(dir.size() - name.size());
    std::error_code ec;
    std::filesystem::copy(BASE, dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks,
                          ec);
    return ec ? "partly kept in " + shown + ": " + ec.message() : "kept in " + shown;
}

// Waits for the base, held by any other test process of this build.
std::string lockBase()
{
    const std::string path = BASE + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return path + ": " + std::strerror(errno);
    }
    return "";  // held until the process ends
}

// Takes a tree of this process's own at the base; own tells whether it
// did, or the base is shared and locked.
std::string privateTree(bool* own)
{
    std::string why = makeBase();
    if (!why.empty())
        return why;
    // Root needs only the mount namespace; any other user makes it inside
    // a user namespace of its own.
    const bool root = geteuid() == 0;
    bool refused = false;
    if (root && unshare(CLONE_NEWNS) != 0) {
        refused = true;
        why = std::string("unshare: ") + std::strerror(errno);
    }
    if (!root)
        why = ownUserNamespace(&refused);
    if (refused) {
        std::fprintf(stderr, "no private tree (%s): the tests take %s in turn\n", why.c_str(),
                     BASE.c_str());
        return lockBase();
    }
    *own = true;
    if (why.empty())
        why = mountFresh();
    if (why.empty() && !root)
        why = dropCapabilities();
    return why;
}

// The runs that the tests start inherit this process's signal state, and
// the tests state what a run does with a stop signal at its default
// action.  A shell that starts the tests in the background (as CI does,
// side by side) ignores SIGINT and SIGQUIT in them; nohup ignores SIGHUP.
// The tests that need a signal ignored or blocked at start set it for
// that run alone.
void defaultSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        std::signal(sig, SIG_DFL);
        sigaddset(&stops, sig);
    }
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    defaultSignals();
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    bool own = false;
    const std::string why = privateTree(&own);
    if (!why.empty()) {
        std::fprintf(stderr, "no tree for the tests: %s\n", why.c_str());
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    // A failed test keeps its tree (see TreeTest), to look at.
    if (own && rc != 0)
        std::fprintf(stderr, "the tests' tree is %s\n", keepTree().c_str());
    return rc;
}
