// The marker rule stated plainly, as the read loop's test and the fuzz
// targets check against it:
// skip the letters e, t and b; the first token runs to the next of them;
// it must begin with ETB; the name is the longest run of bytes 0x21-0x7E
// after the ETB that stays inside the token.
#pragma once

#include <string>

inline bool isMarkerDelimiter(char c)
{
    return c == 'e' || c == 't' || c == 'b';
}

// Gives true and the name when text carries a marker.
inline bool markerByRule(const std::string& text, std::string* name)
{
    std::size_t i = 0;
    while (i < text.size() && isMarkerDelimiter(text[i]))
        i++;
    if (i == text.size() || text[i] != '\x17')
        return false;
    name->clear();
    for (i++; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isMarkerDelimiter(text[i]) || c < 0x21 || c > 0x7e)
            break;
        name->push_back(text[i]);
    }
    return true;
}
