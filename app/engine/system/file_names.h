#pragma once

#include <cstddef>

namespace quillmere {

// The longest name (in bytes) of one file or folder that Linux file systems take: NAME_MAX.
inline constexpr std::size_t kNameMax = 255;

} // namespace quillmere
