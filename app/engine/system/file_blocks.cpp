#include "file_blocks.h"

#include <cstring>

namespace quillmere {

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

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
