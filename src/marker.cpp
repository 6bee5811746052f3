// The marker scan: which chunk names a pending file, and the bound of a chunk.
#include "marker.hpp"

namespace {

// Each of the three lower-case letters ends a token on its own; the
// literal is a set of single bytes, not a word.
constexpr std::string_view DELIMITERS = "etb";

// isgraph() of the POSIX locale; spelled out so that no locale setting
// can widen it.
bool isGraphic(char c)
{
    return c > ' ' && c < '\x7f';
}

}  // namespace

std::optional<std::string_view> scanMarker(std::string_view chunk)
{
    const auto start = chunk.find_first_not_of(DELIMITERS);
    if (start == std::string_view::npos || chunk[start] != MARKER_BYTE)
        return std::nullopt;
    const auto rest = chunk.substr(start + 1);
    std::size_t len = 0;
    while (len < rest.size() && isGraphic(rest[len]) &&
           DELIMITERS.find(rest[len]) == std::string_view::npos)
        ++len;
    return rest.substr(0, len);
}
