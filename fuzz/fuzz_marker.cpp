// The marker scan against a plain statement of its rule: skip the letters
// e, t and b; the first token runs to the next of them; it must begin with
// ETB; the name is the longest run of bytes 0x21-0x7E after the ETB that
// stays inside the token.
#include "marker.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool isDelimiter(unsigned char c)
{
    return c == 'e' || c == 't' || c == 'b';
}

// Gives true and the name when text carries a marker.
bool markerByRule(const std::string& text, std::string* name)
{
    std::size_t i = 0;
    while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i])))
        i++;
    if (i == text.size() || text[i] != '\x17')
        return false;
    name->clear();
    for (i++; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isDelimiter(c) || c < 0x21 || c > 0x7e)
            break;
        name->push_back(text[i]);
    }
    return true;
}

}  // namespace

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
    if (got && pendingPath("/p", *got) != "/p/" + want)
        std::abort();
    return 0;
}
