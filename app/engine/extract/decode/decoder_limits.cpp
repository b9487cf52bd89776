// Libraries size their dictionaries from the stream's own header; these checks read that header first.
#include "decoder_limits.h"

namespace quillmere {
namespace {

std::uint64_t le32(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | (static_cast<std::uint64_t>(p[1]) << 8) |
           (static_cast<std::uint64_t>(p[2]) << 16) | (static_cast<std::uint64_t>(p[3]) << 24);
}

// A multibyte integer of the XZ format; false when it does not fit the bytes.
bool xzVarint(const unsigned char* data, std::size_t end, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 63 && at < end; shift += 7) {
        const unsigned char byte = data[at++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

// The LZMA2 filter's dictionary in the first block header of an XZ stream (12-byte stream header first).
bool xzAcceptable(const unsigned char* head, std::size_t n) {
    constexpr std::size_t kStreamHeader = 12;
    if (n < kStreamHeader + 2)
        return true; // too short to hold a block: the decoder fails on it soon enough
    const std::size_t headerSize = (static_cast<std::size_t>(head[kStreamHeader]) + 1) * 4;
    const std::size_t end = kStreamHeader + headerSize < n ? kStreamHeader + headerSize : n;
    const unsigned char flags = head[kStreamHeader + 1];
    std::size_t at = kStreamHeader + 2;
    std::uint64_t ignored = 0;
    if ((flags & 0x40) && !xzVarint(head, end, at, ignored)) // compressed size
        return true;
    if ((flags & 0x80) && !xzVarint(head, end, at, ignored)) // uncompressed size
        return true;
    const unsigned filters = (flags & 0x03) + 1u;
    for (unsigned f = 0; f < filters; ++f) {
        std::uint64_t id = 0, size = 0;
        if (!xzVarint(head, end, at, id) || !xzVarint(head, end, at, size) || size > end - at)
            return true;
        if (id == 0x21 && size == 1) {
            const unsigned bits = head[at] & 0x3F;
            if (bits > 40)
                return false;
            const std::uint64_t dictionary =
                bits == 40 ? 0xFFFFFFFFULL : (2ULL | (bits & 1)) << (bits / 2 + 11);
            return dictionary <= kMaxDecoderDictionary;
        }
        at += static_cast<std::size_t>(size);
    }
    return true;
}

} // namespace

bool decoderMemoryAcceptable(std::uint16_t method, const unsigned char* head, std::size_t n) {
    switch (method) {
    case 14: // LZMA: version (2), properties size (2), properties: lc/lp/pb (1) and dictionary size (4)
        return n >= 9 &&
               le32(head + 5) <= kMaxDecoderDictionary; // too short to say: the decoder would read on
    case 95:                                            // XZ
        return xzAcceptable(head, n);
    default: // stored, deflate, bzip2 (900 kB blocks), Zstandard (the decoder's window limit), PPMd (256 MiB)
        return true;
    }
}

} // namespace quillmere
