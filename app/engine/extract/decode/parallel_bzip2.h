#pragma once

#include "entry_data.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillmere {

struct ParallelBzip2Options {
    unsigned threads = 4; // workers; more than 16 are not started (their own memory would pass 256 MiB)
    // Compressed bytes each segment of work covers; 0 chooses them from the compression seen so far.
    std::uint64_t segmentBytes = 0;
    // Decoded bytes all segments in flight may keep together. Measured on 15 threads (200 MiB of text, a
    // loaded machine): 16 and 32 MiB took 1.5 times as long, 128 MiB was no faster and 40 MiB larger. Each
    // worker holds some 6 MiB more of its own (libbz2's block at level 9, the data it reads).
    std::size_t memoryBudget = std::size_t{64} << 20;
};

// One bzip2 stream decoded on several threads, the bytes handed out in order and exactly those the serial
// decoder gives. bzip2 blocks are independent: workers look for the block and end-of-stream magic numbers
// at every bit offset, and decode the bits between two of them as a stream of its own (a header, the
// block, an end marker carrying the block's CRC), which libbz2 accepts only if the block ends exactly
// there and its CRC holds; a magic number inside a block's data makes that fail, and the bits up to the
// next one are tried. The blocks are taken in order from the stream's first; wherever one is missing (a
// damaged stream, an end not found) the serial decoder takes over from the start, its bytes handed out
// only past those already given, so a damaged stream fails as it does serially. Like the serial decoder
// it stops at the end of the first stream. Ranges with a cipher are decoded serially (the cipher runs in
// order); the file is read at offsets from all threads.
class ParallelBzip2 : public EntryData {
  public:
    ParallelBzip2(const DataRange& range, const ParallelBzip2Options& options);
    ~ParallelBzip2() override;
    ParallelBzip2(const ParallelBzip2&) = delete;
    ParallelBzip2& operator=(const ParallelBzip2&) = delete;

    Read next(const char*& block, std::size_t& size) override;

    // How the blocks went, for the benchmark and tests: decoded ahead and handed out, decoded again by the
    // reading thread (too large to keep ahead), and whether the serial decoder took over.
    struct Counts {
        std::uint64_t used = 0;
        std::uint64_t own = 0;
        bool serial = false;
    };
    Counts counts() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Entries at least this large by the directory are worth decoding in parallel (libbz2 decodes text at
// 15-30 MiB/s on one core: a second of work, where starting the threads takes well under a millisecond).
inline constexpr std::uint64_t kParallelBzip2From = std::uint64_t{16} << 20;

// The parallel decoder for a bzip2 entry where it pays: no cipher, at least `from` bytes by the directory
// and a thirty-second of that compressed, four threads or more (of the run's threads, at most one per
// core), and no other entry decoded in parallel at the time; null otherwise.
std::unique_ptr<EntryData> parallelBzip2For(const DataRange& range, std::uint64_t uncompressedSize,
                                            unsigned threads, std::uint64_t from = kParallelBzip2From);

} // namespace quillmere
