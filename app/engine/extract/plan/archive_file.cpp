#include "archive_file.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace quillmere {

ArchiveFile::~ArchiveFile() {
    closeAll();
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : parts_(std::move(other.parts_)), size_(std::exchange(other.size_, 0)),
      diskNumbered_(std::exchange(other.diskNumbered_, false)) {
    other.parts_.clear();
}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
    if (this != &other) {
        closeAll();
        parts_ = std::move(other.parts_);
        other.parts_.clear();
        size_ = std::exchange(other.size_, 0);
        diskNumbered_ = std::exchange(other.diskNumbered_, false);
    }
    return *this;
}

void ArchiveFile::closeAll() {
    for (const Part& part : parts_)
        close(part.fd);
    parts_.clear();
    size_ = 0;
}

void ArchiveFile::add(int fd, std::uint64_t size) {
    parts_.push_back({fd, size_, size});
    size_ += size; // file sizes: no sum of them overflows 64 bits
}

std::optional<std::uint64_t> ArchiveFile::diskStart(std::uint32_t disk) const {
    if (!diskNumbered_)
        return disk == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    if (disk >= parts_.size())
        return std::nullopt;
    return parts_[disk].start;
}

ssize_t ArchiveFile::read(void* buffer, std::size_t size, std::uint64_t offset) const {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    // The part holding offset: the last one starting at or before it.
    auto part = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                 [](std::uint64_t at, const Part& p) { return at < p.start; });
    if (part == parts_.begin())
        return 0;
    --part;
    while (done < size && part != parts_.end()) {
        const std::uint64_t within = offset - part->start;
        if (within >= part->size) {
            ++part;
            continue;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, part->size - within));
        const ssize_t n = pread(part->fd, out + done, want, static_cast<off_t>(within));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0)
            break; // the part is shorter than it was: the whole ends here
        done += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool ArchiveFile::readExact(void* buffer, std::size_t size, std::uint64_t offset) const {
    return read(buffer, size, offset) == static_cast<ssize_t>(size);
}

} // namespace quillmere
