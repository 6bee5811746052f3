// The marker scan against a plain statement of its rule.
#include "marker.hpp"
#include "marker_rule.hpp"
#include "pending.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A chunk is a C string of at most 2047 bytes.
    std::string text(reinterpret_cast<const char*>(data), size < 2047 ? size : 2047);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

    std::string want;
    const bool isMarker = markerByRule(text, &want);
    const auto got = scanMarker(text);
    if (got.has_value() != isMarker || (got && std::string(*got) != want))
        std::abort();
    static PendingDir dir;
    setPendingPath(dir, "/p");
    if (got && markerPath(dir, *got) != "/p/" + want)
        std::abort();
    return 0;
}
