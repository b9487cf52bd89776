#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// The most memory a decoder may be asked to set aside for one entry (an LZMA or XZ dictionary). Real
// archives use 64 MiB at most; an archive may state up to 4 GiB, which the decoder would allocate.
inline constexpr std::uint64_t kMaxDecoderDictionary = 1ULL << 30;

// Whether the decoder for this method can read the entry whose compressed data begins with head (n bytes)
// within kMaxDecoderDictionary. Methods whose decoders are bounded by their format are always accepted.
bool decoderMemoryAcceptable(std::uint16_t method, const unsigned char* head, std::size_t n);

// How many leading bytes of an entry's data decoderMemoryAcceptable looks at, at most.
inline constexpr std::size_t kDecoderHeadSize = 64;

} // namespace quillmere
