#include "file_blocks.h"

#include <cstring>

namespace quillmere {

bool fileHolds(int fd, std::uint64_t offset, std::span<const char> expected, std::span<char> buffer) {
    std::size_t matched = 0;
    readFileBlocks(fd, offset, expected.size(), buffer, [&](const char* block, std::size_t size) {
        if (std::memcmp(block, expected.data() + matched, size) != 0)
            return false;
        matched += size;
        return true;
    });
    return matched == expected.size();
}

} // namespace quillmere
