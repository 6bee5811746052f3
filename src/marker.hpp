#pragma once

#include <optional>
#include <string>
#include <string_view>

// The byte that opens a marker: ETB, End of Transmission Block.
inline constexpr char MARKERBYTE = '\x17';

// The marker name carried by one input chunk (the text up to its first
// NUL), or nothing when the chunk's first token does not begin with ETB.
// The name is a view into the chunk; the chunk is never changed.
std::optional<std::string_view> scanMarker(std::string_view chunk);

// The pending directory and the name joined by a slash, unaltered.
std::string pendingPath(std::string_view pendDir, std::string_view name);
