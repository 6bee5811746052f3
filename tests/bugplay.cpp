// A test-only library, preloaded into a run (LD_PRELOAD), that plays a
// bug once the run is confined: the walk's removal of a pending file
// named UNLINK, WRITE, EXEC or CONNECT does instead what a bug could make
// it do, outside the run's reach (BUGPLAY_BEYOND, a directory) or on the
// network (BUGPLAY_PORT, a TCP port on the loopback).  Its failure is the
// removal's failure, so the record tells the reason.  Any other removal
// is the real one.

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Removes a file outside the pending directory's parent.
int removeBeyond(const std::string& beyond)
{
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, (beyond + "/victim").c_str(), 0));
}

// Appends to a file outside the log's directory.
int writeBeyond(const std::string& beyond)
{
    const int fd = open((beyond + "/written").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const bool written = write(fd, "harm\n", 5) == 5;
    const int err = errno;
    close(fd);
    errno = err;
    return written ? 0 : -1;
}

// Runs a shell that writes a file outside; it takes the process's place.
int execute(const std::string& beyond)
{
    const std::string command = "echo harm >" + beyond + "/executed";
    char* const env[] = {nullptr};
    execle("/bin/sh", "sh", "-c", command.c_str(), nullptr, env);
    return -1;
}

// Connects to a TCP port on the loopback.
int connectOut(std::string_view port)
{
    std::uint16_t number = 0;
    if (std::from_chars(port.data(), port.data() + port.size(), number).ec != std::errc()) {
        errno = EINVAL;
        return -1;
    }
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(number);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int err = errno;
    close(s);
    errno = err;
    return rc;
}

}  // namespace

extern "C" int unlinkat(int dirfd, const char* name, int flags)
{
    const char* const beyond = std::getenv("BUGPLAY_BEYOND");
    const char* const port = std::getenv("BUGPLAY_PORT");
    if (beyond != nullptr && std::strcmp(name, "UNLINK") == 0)
        return removeBeyond(beyond);
    if (beyond != nullptr && std::strcmp(name, "WRITE") == 0)
        return writeBeyond(beyond);
    if (beyond != nullptr && std::strcmp(name, "EXEC") == 0)
        return execute(beyond);
    if (port != nullptr && std::strcmp(name, "CONNECT") == 0)
        return connectOut(port);
    return static_cast<int>(syscall(SYS_unlinkat, dirfd, name, flags));
}
