#pragma once

#include "archive_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// An entry's uncompressed bytes, block by block.
class EntryData {
  public:
    enum class Read { Block, End, Failed };
    virtual ~EntryData() = default;
    virtual Read next(const char*& block, std::size_t& size) = 0;
    std::string failure; // the reason, once next() returned Failed
};

// The inflate decoder's state, kept from entry to entry (it is large, and allocating it per entry made
// the allocator hand memory back to the system and take it again for every file).
struct InflateState;
struct InflateStateDeleter {
    void operator()(InflateState* state) const;
};

// Buffers for reading entries, allocated once per reading thread rather than once per entry.
struct DataBuffers {
    std::vector<char> input = std::vector<char>(256 * 1024);
    std::vector<char> output = std::vector<char>(256 * 1024);
    std::unique_ptr<InflateState, InflateStateDeleter> inflate;
};

// An entry's compressed bytes, read piece by piece from its data range in the archive (its descriptors
// are not moved, so several readers may share it).
class CompressedRange {
  public:
    CompressedRange(const ArchiveFile& file, std::uint64_t start, std::uint64_t end,
                    std::vector<char>& buffer)
        : file_(file), position_(start), end_(end), buffer_(buffer) {}

    std::uint64_t left() const { return end_ - position_; }
    void skip(std::uint64_t bytes) { position_ += bytes < left() ? bytes : left(); }
    // Reads the next piece into the buffer: its size, 0 when the range is done, or -1 when the file does
    // not give it (a read error, or the file ends before the range).
    ssize_t next();
    char* data() const { return buffer_.data(); }

  private:
    const ArchiveFile& file_;
    std::uint64_t position_;
    std::uint64_t end_;
    std::vector<char>& buffer_;
};

} // namespace quillmere
