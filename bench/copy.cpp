// The copy floor: the least a filter that must look at every byte of its
// input can do.  It reads 512 KiB at a time into a page-aligned buffer,
// looks for ETB and NUL in what it read (memchr, the whole read when
// neither is there) and appends what it read to LOG, opened with
// O_APPEND as the acknowledgement log is.  It exits 3 when either byte
// was in the input: it is the floor of input without markers only.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t READ_SIZE = std::size_t{512} * 1024;

struct FreeMemory {
    void operator()(char* p) const { std::free(p); }
};

bool writeAll(int fd, const char* p, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: floor-copy LOG <input\n", stderr);
        return 2;
    }
    const std::unique_ptr<char, FreeMemory> mem(
        static_cast<char*>(std::aligned_alloc(PAGE, READ_SIZE)));
    if (!mem) {
        std::perror("floor-copy: buffer");
        return 1;
    }
    char* const buf = mem.get();
    const int log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (log < 0) {
        std::perror(argv[1]);
        return 1;
    }
    bool special = false;
    for (;;) {
        const ssize_t n = read(0, buf, READ_SIZE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("floor-copy: read");
            return 1;
        }
        if (n == 0)
            break;
        const auto size = static_cast<std::size_t>(n);
        // Both searches are used, so that neither can be left out.
        special |= std::memchr(buf, '\x17', size) != nullptr;
        special |= std::memchr(buf, '\0', size) != nullptr;
        if (!writeAll(log, buf, size)) {
            std::perror("floor-copy: write");
            return 1;
        }
    }
    if (close(log) != 0) {
        std::perror("floor-copy: close");
        return 1;
    }
    return special ? 3 : 0;
}
