#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <unistd.h>

namespace quillmere {

inline constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

// Reads the file open on fd from offset on, at most length bytes (kToTheEnd: up to its end), into buffer,
// handing each block read to visit(block, size) until visit returns false. pread: the descriptor's own
// offset stays where it was. Returns the bytes read, or -1 when a read failed (errno says why).
template <typename Visit>
std::int64_t readFileBlocks(int fd, std::uint64_t offset, std::uint64_t length, std::span<char> buffer,
                            Visit&& visit) {
    std::uint64_t done = 0;
    while (done < length) {
        const auto want = static_cast<std::size_t>(
            length - done < buffer.size() ? length - done : static_cast<std::uint64_t>(buffer.size()));
        const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::uint64_t>(n);
        if (!visit(static_cast<const char*>(buffer.data()), static_cast<std::size_t>(n)))
            break;
    }
    return static_cast<std::int64_t>(done);
}

// Writes all of data to fd (a write that writes nothing is EIO): 0 or an errno.
int writeAll(int fd, const char* data, std::size_t size);

// Whether the file open on fd holds exactly `expected` from offset on (it may go on after it), read
// through buffer.
bool fileHolds(int fd, std::uint64_t offset, std::span<const char> expected, std::span<char> buffer);

} // namespace quillmere
