#pragma once

#include "extract/plan/archive_file.h"

#include <cstdint>
#include <optional>

namespace quillmere {

// Where a compressed stream of unknown length ends, found by decoding it: the compressed bytes it takes,
// and the size and CRC-32 of what it decodes to.
struct StreamEnd {
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint32_t crc = 0;
};

// Whether the method's stream marks its own end: deflate, bzip2, XZ, and LZMA with its end marker (flag bit
// 1).
bool streamMarksItsEnd(std::uint16_t method, std::uint16_t flags);

// Decodes the stream of that method starting at start, up to the end of the file and at most budget
// compressed bytes (the stream's own bytes are taken from budget, or all that was read when it does not
// end there), and discards the output. Nothing when it does not end there, or
// is no such stream.
std::optional<StreamEnd> findStreamEnd(const ArchiveFile& file, std::uint16_t method, std::uint16_t flags,
                                       std::uint64_t start, std::uint64_t& budget);

} // namespace quillmere
