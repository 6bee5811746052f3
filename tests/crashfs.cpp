// crashfs: a pass-through file system over a backing directory that
// plays a power cut.  What a disk may still lose stays volatile here
// until the call that makes it durable:
//  - data written to a file, until fsync or fdatasync of that file;
//  - a new directory entry (create, mknod, mkdir, link, symlink, the new
//    name of a rename), until its directory is fsync'ed;
// while removals (unlink, rmdir, the old name of a rename) reach the disk
// at once, the worst case.  Unmounting is the power cut: fuse_main
// returns, everything still volatile is dropped from the backing
// directory, which then holds what the machine finds when the power
// comes back.  What the backing directory held at mount is durable.
//
//   crashfs <backing directory> <mount point> [<ready descriptor>]
//
// It runs in the foreground and single-threaded, so its state needs no
// lock; once mounted it writes one byte to the ready descriptor.  It
// ends with the process that started it, so a test that dies leaves no
// file system behind.

#include <fuse.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A file's data since its last sync: enough to put back what it held.
struct Unsynced {
    int fd = -1;     // the backing file, opened apart for reading and writing
    off_t size = 0;  // its size at the last sync
    bool saved = false;
    std::string head;  // its bytes [0, size) at the last sync, once a change reached below size
};

// The private data that libfuse hands every callback.
struct CrashFs {
    std::string backing;
    int root = -1;  // the backing directory
    int ready = -1;
    std::map<ino_t, Unsynced> files;  // by backing inode: a rename keeps the file's own state
    std::set<std::string> entries;    // volatile names, as paths under the mount point
};

CrashFs& state()
{
    return *static_cast<CrashFs*>(fuse_get_context()->private_data);
}

// libfuse's paths begin at the mount point's root, "/".
const char* rel(const char* path)
{
    return path[1] == '\0' ? "." : path + 1;
}

int fail()
{
    return -errno;
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Called before anything changes the data of the file open at fd from
// offset from on: the first change since the last sync notes the synced
// size, and the first one below it keeps the synced bytes.
int beforeChange(int fd, off_t from)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail();
    if (!S_ISREG(st.st_mode))
        return 0;
    CrashFs& s = state();
    auto it = s.files.find(st.st_ino);
    if (it == s.files.end()) {
        // A description of its own: the caller's may append, which
        // would put the synced bytes back at the end.
        const int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
        if (own < 0)
            return fail();
        const Unsynced f{.fd = own, .size = st.st_size, .saved = false, .head = {}};
        // cppcheck-suppress resourceLeak ; the map keeps it until a sync or the power cut
        it = s.files.emplace(st.st_ino, f).first;
    }
    Unsynced& f = it->second;
    if (f.saved || from >= f.size)
        return 0;
    f.head.resize(static_cast<std::size_t>(f.size));
    for (std::size_t got = 0; got < f.head.size();) {
        const ssize_t n =
            pread(f.fd, f.head.data() + got, f.head.size() - got, static_cast<off_t>(got));
        if (n <= 0)
            return n == 0 ? -EIO : fail();
        got += static_cast<std::size_t>(n);
    }
    f.saved = true;
    return 0;
}

// The file open at fd is on stable storage: nothing of it is volatile.
int synced(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail();
    CrashFs& s = state();
    const auto it = s.files.find(st.st_ino);
    if (it == s.files.end())
        return 0;
    const bool closed = close(it->second.fd) == 0;
    s.files.erase(it);
    return closed ? 0 : fail();
}

void newEntry(const char* path)
{
    state().entries.emplace(path);
}

// A removed name is gone for good, volatile or not.
void removedEntry(const char* path)
{
    state().entries.erase(path);
}

// The old name goes at once; the new one, and every volatile name below
// it when a directory moves, is volatile.
void movedEntry(const std::string& from, const std::string& to)
{
    auto& entries = state().entries;
    entries.erase(from);
    const std::string below = from + "/";
    for (auto it = entries.lower_bound(below); it != entries.end() && it->starts_with(below);) {
        entries.insert(to + it->substr(from.size()));
        it = entries.erase(it);
    }
    entries.insert(to);
}

// The directory is synced: its entries are durable, the directory's own
// name in its parent is not.
void syncedDirectory(const std::string& dir)
{
    auto& entries = state().entries;
    for (auto it = entries.begin(); it != entries.end();)
        it = parentOf(*it) == dir ? entries.erase(it) : std::next(it);
}

void* onInit(fuse_conn_info* conn, fuse_config* cfg)
{
    // Every read and write reaches this process, and nothing is kept by
    // the kernel that a power cut would have to reach.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // An open file that is unlinked is unlinked, not renamed to a hidden
    // name that a crash would have to know of.
    cfg->hard_remove = 1;
    CrashFs& s = state();
    if (s.ready >= 0) {
        const char byte = 'R';
        if (write(s.ready, &byte, 1) != 1)
            std::perror("crashfs: ready descriptor");
        (void)close(s.ready);  // a pipe's write end: a failed close loses nothing that was written
        s.ready = -1;
    }
    return &s;
}

int onGetattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    const int rc = fi != nullptr ? fstat(static_cast<int>(fi->fh), st)
                                 : fstatat(state().root, rel(path), st, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : fail();
}

int onReadlink(const char* path, char* buf, std::size_t size)
{
    const ssize_t n = readlinkat(state().root, rel(path), buf, size - 1);
    if (n < 0)
        return fail();
    buf[n] = '\0';
    return 0;
}

int onMknod(const char* path, mode_t mode, dev_t dev)
{
    if (mknodat(state().root, rel(path), mode, dev) != 0)
        return fail();
    newEntry(path);
    return 0;
}

int onMkdir(const char* path, mode_t mode)
{
    if (mkdirat(state().root, rel(path), mode) != 0)
        return fail();
    newEntry(path);
    return 0;
}

int onUnlink(const char* path)
{
    if (unlinkat(state().root, rel(path), 0) != 0)
        return fail();
    removedEntry(path);
    return 0;
}

int onRmdir(const char* path)
{
    if (unlinkat(state().root, rel(path), AT_REMOVEDIR) != 0)
        return fail();
    removedEntry(path);
    return 0;
}

int onSymlink(const char* target, const char* path)
{
    if (symlinkat(target, state().root, rel(path)) != 0)
        return fail();
    newEntry(path);
    return 0;
}

int onLink(const char* from, const char* to)
{
    if (linkat(state().root, rel(from), state().root, rel(to), 0) != 0)
        return fail();
    newEntry(to);
    return 0;
}

// An exchange would make two new names at once; nothing here needs it.
int onRename(const char* from, const char* to, unsigned int flags)
{
    if ((flags & ~RENAME_NOREPLACE) != 0)
        return -EINVAL;
    if (renameat2(state().root, rel(from), state().root, rel(to), flags) != 0)
        return fail();
    movedEntry(from, to);
    return 0;
}

int onChmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    const int rc = fi != nullptr ? fchmod(static_cast<int>(fi->fh), mode)
                                 : fchmodat(state().root, rel(path), mode, 0);
    return rc == 0 ? 0 : fail();
}

int onChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    const int rc = fi != nullptr ? fchown(static_cast<int>(fi->fh), uid, gid)
                                 : fchownat(state().root, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : fail();
}

int onUtimens(const char* path, const timespec tv[2], fuse_file_info* fi)
{
    const int rc = fi != nullptr ? futimens(static_cast<int>(fi->fh), tv)
                                 : utimensat(state().root, rel(path), tv, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : fail();
}

int truncateOpen(int fd, off_t size)
{
    if (const int rc = beforeChange(fd, size); rc != 0)
        return rc;
    return ftruncate(fd, size) == 0 ? 0 : fail();
}

int onTruncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (fi != nullptr)
        return truncateOpen(static_cast<int>(fi->fh), size);
    const int fd = openat(state().root, rel(path), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail();
    const int rc = truncateOpen(fd, size);
    if (close(fd) != 0 && rc == 0)
        return fail();
    return rc;
}

// O_TRUNC is done apart, so that the synced bytes are kept first.  A
// create that finds the name taken comes here too.
int onOpen(const char* path, fuse_file_info* fi)
{
    const int fd =
        openat(state().root, rel(path), (fi->flags | O_CLOEXEC) & ~(O_TRUNC | O_CREAT | O_EXCL));
    if (fd < 0)
        return fail();
    if ((fi->flags & O_TRUNC) != 0) {
        if (const int rc = truncateOpen(fd, 0); rc != 0) {
            (void)close(fd);  // nothing was written through it
            return rc;
        }
    }
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

// Only a name that this call made is new: one that was there is opened.
int onCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    const int flags = fi->flags | O_CLOEXEC | O_CREAT;
    const int fd = openat(state().root, rel(path), flags | O_EXCL, mode);
    if (fd >= 0) {
        newEntry(path);
        fi->fh = static_cast<std::uint64_t>(fd);
        return 0;
    }
    if (errno != EEXIST || (fi->flags & O_EXCL) != 0)
        return fail();
    return onOpen(path, fi);
}

int onRead(const char* /*path*/, char* buf, std::size_t size, off_t off, fuse_file_info* fi)
{
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, off);
    return n >= 0 ? static_cast<int>(n) : fail();
}

// An O_APPEND write lands at the backing file's end, whatever offset
// the kernel gave.
int onWrite(const char* /*path*/, const char* buf, std::size_t size, off_t off, fuse_file_info* fi)
{
    const int fd = static_cast<int>(fi->fh);
    const int flags = fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || fstat(fd, &st) != 0)
        return fail();
    if ((flags & O_APPEND) != 0)
        off = st.st_size;
    if (const int rc = beforeChange(fd, off); rc != 0)
        return rc;
    const ssize_t n = pwrite(fd, buf, size, off);
    return n >= 0 ? static_cast<int>(n) : fail();
}

int onStatfs(const char* /*path*/, struct statvfs* st)
{
    return fstatvfs(state().root, st) == 0 ? 0 : fail();
}

int onRelease(const char* /*path*/, fuse_file_info* fi)
{
    return close(static_cast<int>(fi->fh)) == 0 ? 0 : fail();
}

// The backing directory stands for the disk: its own syncs would only
// slow the test down.
int onFsync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi)
{
    return synced(static_cast<int>(fi->fh));
}

int onFsyncdir(const char* path, int /*datasync*/, fuse_file_info* /*fi*/)
{
    syncedDirectory(path);
    return 0;
}

int onReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*off*/,
              fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    const int fd = openat(state().root, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        const int err = errno;
        if (fd >= 0)
            (void)close(fd);  // a directory read, nothing to lose
        return -err;
    }
    errno = 0;
    // cppcheck-suppress readdirCalled ; this process has one thread
    while (const dirent* e = readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    const int err = errno;
    (void)closedir(dir);  // a directory read, nothing to lose
    return -err;
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = onInit;
    ops.getattr = onGetattr;
    ops.readlink = onReadlink;
    ops.mknod = onMknod;
    ops.mkdir = onMkdir;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.symlink = onSymlink;
    ops.link = onLink;
    ops.rename = onRename;
    ops.chmod = onChmod;
    ops.chown = onChown;
    ops.utimens = onUtimens;
    ops.truncate = onTruncate;
    ops.open = onOpen;
    ops.create = onCreate;
    ops.read = onRead;
    ops.write = onWrite;
    ops.statfs = onStatfs;
    ops.release = onRelease;
    ops.fsync = onFsync;
    ops.fsyncdir = onFsyncdir;
    ops.readdir = onReaddir;
    // Whatever else changes data (fallocate, copy_file_range, xattrs) is
    // left out: it fails, or the kernel falls back to write.
    return ops;
}

bool writeAll(int fd, std::string_view data)
{
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n =
            pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The power cut: every file goes back to what its last sync left, and
// every volatile name goes (a directory with all it holds).
bool powerCut(CrashFs& s)
{
    bool whole = true;
    for (auto& [ino, f] : s.files) {
        if (ftruncate(f.fd, f.size) != 0 || (f.saved && !writeAll(f.fd, f.head))) {
            std::perror("crashfs: restoring a file");
            whole = false;
        }
        if (close(f.fd) != 0) {
            std::perror("crashfs: close");
            whole = false;
        }
    }
    for (const auto& path : s.entries) {
        std::error_code ec;
        std::filesystem::remove_all(s.backing + path, ec);
        if (ec) {
            std::fprintf(stderr, "crashfs: %s: %s\n", path.c_str(), ec.message().c_str());
            whole = false;
        }
    }
    return whole;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: crashfs <backing directory> <mount point> [<ready fd>]\n");
        return 2;
    }
    // A test that dies takes its file system with it: SIGTERM ends the
    // loop, which unmounts.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::perror("crashfs: PR_SET_PDEATHSIG");
        return 1;
    }
    if (getppid() == 1) {
        std::fprintf(stderr, "crashfs: the process that started it has ended\n");
        return 1;
    }
    CrashFs s;
    s.backing = argv[1];
    if (argc == 4) {
        const std::string_view arg = argv[3];
        if (std::from_chars(arg.data(), arg.data() + arg.size(), s.ready).ptr !=
            arg.data() + arg.size()) {
            std::fprintf(stderr, "crashfs: not a descriptor: %s\n", argv[3]);
            return 2;
        }
    }
    const int root = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror(argv[1]);
        return 1;
    }
    s.root = root;
    std::string name = argv[0];
    std::string foreground = "-f";
    std::string oneThread = "-s";
    std::string opt = "-o";
    std::string opts = "fsname=crashfs,subtype=crashfs";
    std::string mountPoint = argv[2];
    char* args[] = {name.data(), foreground.data(), oneThread.data(),
                    opt.data(),  opts.data(),       mountPoint.data()};
    const fuse_operations ops = operations();
    const int rc = fuse_main(static_cast<int>(std::size(args)), args, &ops, &s);
    // fuse_main returns once the file system is unmounted: the power is off.
    const bool whole = powerCut(s);
    return rc == 0 && whole ? 0 : 1;
}
