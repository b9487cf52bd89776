#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere {

// Decodes the UTF-8 sequence at text[i] and advances i past it; returns -1 (i unchanged) when the bytes
// there are not well-formed UTF-8.
std::int32_t decodeUtf8(std::string_view text, std::size_t& i);

bool isValidUtf8(std::string_view text);

} // namespace quillmere
