#include "checksum.h"

#if QUILLMERE_HAVE_ISAL
#include <isa-l/crc.h>
#else
#include <zlib.h>
#endif

namespace quillmere {

std::uint32_t crc32Update(std::uint32_t crc, const void* data, std::size_t size) {
    if (size == 0)
        return crc;
#if QUILLMERE_HAVE_ISAL
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
#else
    return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
#endif
}

} // namespace quillmere
