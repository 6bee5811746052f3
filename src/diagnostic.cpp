// Diagnostics: one line on standard error each, never holding the run up.
#include "diagnostic.hpp"

#include "descriptor.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void warn(std::string_view subject, std::string_view reason)
{
    // Made without allocating: it may tell that memory ran out.  One line
    // of at most PIPE_BUF bytes, cut short if need be.
    std::array<char, PIPE_BUF> line{};
    std::size_t len = 0;
    for (const std::string_view part :
         {std::string_view("ackSweep: "), subject, std::string_view(": "), reason}) {
        const std::size_t n = std::min(part.size(), line.size() - 1 - len);
        std::memcpy(line.data() + len, part.data(), n);
        len += n;
    }
    line[len++] = '\n';
    // A diagnostic never holds the run up: what standard error does not
    // take at once is dropped.  Its flags are shared with other processes
    // and stay as they are.  A socket is sent to without waiting; anything
    // else gets the line only when poll says it takes bytes now, in one
    // write of at most PIPE_BUF bytes, which a pipe with room takes whole
    // without waiting.  Standard error closed at start stays closed.
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        (void)send(STDERR_FILENO, line.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    if (takesBytesNow(STDERR_FILENO))
        (void)!write(STDERR_FILENO, line.data(), len);
}

void tellOnce(TellOnce& slot, std::string_view subject, std::string_view reason)
{
    if (!slot.used)
        warn(subject, reason);
    slot.used = true;
}

void silence(TellOnce& slot)
{
    slot.used = true;
}
