#pragma once

#include "entry_data.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillmere {

struct ParallelInflateOptions {
    unsigned threads = 4;
    // Compressed bytes each chunk starts with; 0 chooses them from the compression seen so far.
    std::uint64_t chunkBytes = 0;
    // Bytes all chunks in flight may hold together, output and window markers.
    std::size_t memoryBudget = 192u << 20;
    // Below this many threads the serial decoder (ISA-L where the build has it) is faster: it does the
    // whole stream. 0 keeps the parallel decoder on any count.
    unsigned serialBelow = 3;
    // Called on a worker before it allocates a chunk's output buffer; tests throw std::bad_alloc from it,
    // as a failed allocation would.
    void (*beforeBuffer)() = nullptr;
};

// One deflate stream inflated on several threads, the bytes handed out in order and exactly those the
// serial decoder gives. Workers start decoding chunks at block headers they find by trial, with the
// 32 KiB before the chunk unknown (back-references into it are kept as markers and resolved once the
// previous chunk is done); a chunk whose start proves wrong, or that fails, is decoded serially with
// zlib from the true position, so a damaged stream fails as it does serially. Ranges with a cipher are
// refused (the cipher runs in order); the file is read at offsets from all threads.
class ParallelInflate : public EntryData {
  public:
    ParallelInflate(const DataRange& range, const ParallelInflateOptions& options);
    ~ParallelInflate() override;
    ParallelInflate(const ParallelInflate&) = delete;
    ParallelInflate& operator=(const ParallelInflate&) = delete;

    Read next(const char*& block, std::size_t& size) override;
    std::optional<std::uint32_t> producedCrc() const override { return crc(); }

    // Of the bytes handed out so far: their CRC-32 (combined chunk by chunk) and their count.
    std::uint32_t crc() const;
    std::uint64_t size() const;

    // How the chunks went, for the benchmark and tests: decoded ahead and used, and decoded again
    // serially from the true position.
    struct Counts {
        std::uint64_t used = 0;
        std::uint64_t serial = 0;
    };
    Counts counts() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Entries at least this large by the directory are worth inflating in parallel...
inline constexpr std::uint64_t kParallelInflateFrom = std::uint64_t{64} << 20;
// ...and on kManyInflateThreads or more, from this size. Entries of 16-64 MiB are decoded on one thread
// each otherwise, and the extraction waits for them in its order: the mixed batch (a 31 MiB entry in one
// archive of 15) on 15 cores, --no-flush, four rounds, 1.18-1.30 s against 1.25-1.53 s; 8 cores, three
// rounds, 1.25-1.36 s against 1.32-1.39 s; on 4 cores slower (2.07-2.31 s against 1.58-2.17 s), where the
// preparing threads already use every core.
inline constexpr std::uint64_t kParallelInflateFromManyThreads = std::uint64_t{16} << 20;
inline constexpr unsigned kManyInflateThreads = 8;

// The size from which an entry is inflated in parallel on a run of this many threads.
inline constexpr std::uint64_t parallelInflateFrom(unsigned threads) {
    return threads >= kManyInflateThreads ? kParallelInflateFromManyThreads : kParallelInflateFrom;
}

// The parallel decoder for a deflated entry where it pays: no cipher, at least parallelInflateFrom(threads)
// bytes by the directory and a sixteenth of that compressed, four threads or more (of the run's threads, at
// most one per core), and no other entry inflating in parallel at the time (each takes every core and its
// memory budget); null otherwise.
std::unique_ptr<EntryData> parallelInflateFor(const DataRange& range, std::uint64_t uncompressedSize,
                                              unsigned threads);

} // namespace quillmere
