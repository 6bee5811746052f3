#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// A chunk is at most 2047 bytes, up to and including a line feed.
inline constexpr std::size_t CHUNK_MAX = 2047;

// The byte that opens a marker: ETB, End of Transmission Block.
inline constexpr char MARKER_BYTE = '\x17';

// The marker name carried by one input chunk (the text up to its first
// NUL), or nothing when the chunk's first token does not begin with ETB.
// The name is a view into the chunk; the chunk is never changed.
std::optional<std::string_view> scanMarker(std::string_view chunk);
