#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// The bytes of one archive: a single file, or the parts of a split archive read as one run of bytes, so
// that every offset, bound and range is checked across part boundaries exactly as within one file.
// Reading is pread on the parts' descriptors (never moved), so several threads may read at once.
class ArchiveFile {
  public:
    ArchiveFile() = default;
    ~ArchiveFile();
    ArchiveFile(ArchiveFile&& other) noexcept;
    ArchiveFile& operator=(ArchiveFile&& other) noexcept;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // Appends a part, taking its descriptor.
    void add(int fd, std::uint64_t size);
    // The parts are the disks of a set whose records give (disk, offset) pairs (name.z01 ... name.zip);
    // without it, records count from the start of the whole (one file, or name.zip.001 ...).
    void setDiskNumbered(bool on) { diskNumbered_ = on; }
    bool diskNumbered() const { return diskNumbered_; }

    std::uint64_t size() const { return size_; }
    std::size_t parts() const { return parts_.size(); }
    bool split() const { return parts_.size() > 1; }
    std::uint64_t partSize(std::size_t part) const { return part < parts_.size() ? parts_[part].size : 0; }
    int firstDescriptor() const { return parts_.empty() ? -1 : parts_.front().fd; }
    // Where a disk's offsets begin in the whole; nothing when there is no such disk.
    std::optional<std::uint64_t> diskStart(std::uint32_t disk) const;

    // Up to size bytes from offset, across parts: the count read (short at the end), or -1 (errno set).
    ssize_t read(void* buffer, std::size_t size, std::uint64_t offset) const;
    // Exactly size bytes from offset, or false.
    bool readExact(void* buffer, std::size_t size, std::uint64_t offset) const;

  private:
    struct Part {
        int fd;
        std::uint64_t start; // in the whole
        std::uint64_t size;
    };
    void closeAll();
    std::vector<Part> parts_;
    std::uint64_t size_ = 0;
    bool diskNumbered_ = false;
};

} // namespace quillmere
