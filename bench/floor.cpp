// The removal floors.  Reads marker lines (ETB, name, line feed) and, for
// each, does stat() and unlink() of DIR/name and nothing else; with
// --append LOG, it also appends, in one write between the two, what the
// log gets for that marker: the line itself and its located record.  That
// is the least a removal may cost once its record must be in the log
// before the file goes.  With --sync as well, the log is also
// fdatasync'ed after each append, and, when this run created the log, its
// directory is fsync'ed once before the first removal: what a durable
// build must do.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The run's time stamp, in the form the records have.
std::string runStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        local = std::tm{};
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d:%2.2d", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int usage()
{
    std::fputs("usage: floor-stat-unlink [--append LOG [--sync]] DIR <markers\n", stderr);
    return 2;
}

// Opens the log for appending, and tells whether this call created it.
int openLog(const char* path, bool& created)
{
    constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(path, flags);
    return fd;
}

bool syncDirectoryOf(const char* path)
{
    std::string copy(path);
    const int dir = open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool synced = fsync(dir) == 0;
    return close(dir) == 0 && synced;
}

}  // namespace

int main(int argc, char** argv)
{
    int log = -1;
    const bool sync = argc == 5 && std::strcmp(argv[3], "--sync") == 0;
    bool dirSyncDue = false;  // the log was created and its directory not yet synced
    if ((argc == 4 || sync) && std::strcmp(argv[1], "--append") == 0) {
        log = openLog(argv[2], dirSyncDue);
        if (log < 0) {
            std::perror(argv[2]);
            return 1;
        }
        dirSyncDue = dirSyncDue && sync;
    } else if (argc != 2) {
        return usage();
    }
    const std::string dir = std::string(argv[argc - 1]) + "/";
    const std::string stamp = runStamp();
    char line[4096];
    std::string piece;
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const std::size_t len = std::strlen(line);
        char* name = line + (line[0] == '\x17' ? 1 : 0);
        const std::string path = dir + std::string(name, std::strcspn(name, "\n"));
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (log >= 0) {
            piece.assign(line, len);
            piece.append(stamp).append(" File ").append(path).append(" located. Sending ACK\n");
            if (!writeAll(log, piece)) {
                std::perror("floor-stat-unlink: write");
                return 1;
            }
            if (sync && fdatasync(log) != 0) {
                std::perror("floor-stat-unlink: fdatasync");
                return 1;
            }
            if (dirSyncDue && !syncDirectoryOf(argv[2])) {
                std::perror("floor-stat-unlink: fsync of the log's directory");
                return 1;
            }
            dirSyncDue = false;
        }
        static_cast<void>(unlink(path.c_str()));
    }
    if (log >= 0 && close(log) != 0) {
        std::perror("floor-stat-unlink: close");
        return 1;
    }
    return 0;
}
