#pragma once

#include "extract/plan/archive_file.h"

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
    // Threads one large entry's decoder may start for itself: the run's thread count, so that a run on one
    // thread stays on one thread.
    unsigned decodeThreads = 1;
};

// Decrypts an encrypted entry's data as it is read, piece after piece, in order.
class StreamCipher {
  public:
    virtual ~StreamCipher() = default;
    virtual void decrypt(char* data, std::size_t size) = 0;
    // Once the decoder is done: whether the data's authentication code holds (ciphers that have one check
    // all of the data, also what the decoder did not need).
    virtual bool finish() { return true; }
};

// Where an entry's compressed bytes lie in the archive, and the cipher they pass through, if any.
struct DataRange {
    const ArchiveFile* file = nullptr;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    StreamCipher* cipher = nullptr;
};

// An entry's compressed bytes, read piece by piece from its data range in the archive (its descriptors are
// not moved, so several readers may share them), decrypted where the range has a cipher.
class CompressedRange {
  public:
    CompressedRange(const DataRange& range, std::vector<char>& buffer)
        : file_(*range.file), position_(range.start), end_(range.end), cipher_(range.cipher),
          buffer_(buffer) {}

    std::uint64_t left() const { return end_ - position_; }
    // Reads the next piece into the buffer: its size, 0 when the range is done, or -1 when the file does
    // not give it (a read error, or the file ends before the range).
    ssize_t next();
    // Reads exactly size bytes into out (a header in front of the stream); false when the range or the
    // file ends first.
    bool read(void* out, std::size_t size);
    char* data() const { return buffer_.data(); }

  private:
    const ArchiveFile& file_;
    std::uint64_t position_;
    std::uint64_t end_;
    StreamCipher* cipher_;
    std::vector<char>& buffer_;
};

} // namespace quillmere
