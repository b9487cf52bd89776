#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// CRC-32 as zip stores it, continued from crc over size more bytes (start with 0). Uses the fastest
// routine the build has.
std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size);

} // namespace quillmere
