/*
 * Walks a byte range of the archive one buffer at a time; a short read advances only by what came,
 * so the next call resumes there.
 */
#include "entry_data.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace quillmere {

ssize_t CompressedRange::next() {
    if (left() == 0)
        return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left(), buffer_.size()));
    const ssize_t n = file_.read(buffer_.data(), want, position_);
    if (n <= 0)
        return -1;
    position_ += static_cast<std::uint64_t>(n);
    return n;
}

} // namespace quillmere
