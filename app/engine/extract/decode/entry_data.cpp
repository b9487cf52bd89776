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
    if (cipher_)
        cipher_->decrypt(buffer_.data(), static_cast<std::size_t>(n));
    return n;
}

bool CompressedRange::read(void* out, std::size_t size) {
    if (size > left())
        return false;
    auto* bytes = static_cast<char*>(out);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = file_.read(bytes + got, size - got, position_);
        if (n <= 0)
            return false;
        if (cipher_)
            cipher_->decrypt(bytes + got, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        position_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace quillmere
