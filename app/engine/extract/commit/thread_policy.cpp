#include "thread_policy.h"

#include "extract/plan/archive_file.h"
#include "extract/plan/archive_plan.h"
#include "extract/plan/central_directory.h"

#include <algorithm>

namespace quillmere {
namespace {

// Archives whose end record the sample reads.
constexpr std::size_t kSampled = 8;

// Preparing threads at most. Measured on 15 cores (extract-bench --no-flush, alternating rounds, load
// 8-20): the mixed batch (300 archives, 73 KiB an entry compressed) takes 3.7 s with none, 1.6-2.0 s with
// three, 1.1-1.5 s with five to seven; beyond seven, what they add in decoding they lose to contention.
constexpr unsigned kMaxPreparing = 7;

// Below this many compressed bytes an entry on average (by the sample; about a block of the file system)
// a batch is one of small files, and gets kSmallPreparing threads. Measured on 15 cores as above, 10,000
// archives of three files (208 bytes an entry): 1.3-1.5 s with one, 1.4-2.1 s with two, 2.0-2.4 s with
// three, 3.2-3.7 s with seven, 1.9-2.1 s with none; with the flush, 3.4-3.7 s with one against 8.2-9.1 s
// with seven (4.1-4.2 s on one thread). Since the links of large archives went to threads of their own,
// and the plans and entries to a lane each: 2.8-9.0 s with one, 1.3-2.0 s with two, 1.9-2.8 s with three
// (three rounds each, --no-flush, load 2-5): one thread cannot read the next plans while it prepares.
constexpr std::uint64_t kSmallEntryBytes = 4096;
constexpr unsigned kSmallPreparing = 2;

// Archives of at least this many entries on average (by the sample) have their links made by threads of
// their own (ExtractionJobInput::placeFrom), so that preparing their small files, not the extracting
// thread, sets the pace: they get kMaxPreparing threads, all of them free to prepare small entries. One
// archive of 100,000 files (195 bytes an entry, --no-flush, load 2-6): 5.5-5.8 s with one thread, 1.6-1.8 s
// with seven, 1.5-2.0 s with ten, 1.5-1.8 s with fourteen; most of their time is the file system's
// allocation of inodes, which more threads share no better.
constexpr std::uint64_t kManyEntries = 64;

bool smallEntries(const BatchShape& shape) {
    return shape.sampled > 0 && shape.sampledEntries > 0 &&
           shape.sampledBytes / shape.sampledEntries < kSmallEntryBytes;
}

} // namespace

BatchShape sampleBatch(const std::vector<std::string>& archives) {
    BatchShape shape;
    shape.archives = archives.size();
    for (std::size_t i = 0; i < archives.size() && i < kSampled; ++i) {
        std::uint64_t size = 0;
        std::string failure;
        const int fd = openPart(archives[i], size, failure);
        if (fd < 0)
            continue; // the extraction says why
        ArchiveFile file;
        file.add(fd, size);
        try {
            const EndRecord end = findEndRecord(file);
            ++shape.sampled;
            shape.sampledBytes += file.size();
            shape.sampledEntries += end.entries;
        } catch (const ZipFormatError&) {
            // Not a zip, or damaged: the extraction says so; the sample goes without it.
        }
    }
    return shape;
}

bool manySmallEntries(const BatchShape& shape) {
    return smallEntries(shape) && shape.sampledEntries / shape.sampled >= kManyEntries;
}

unsigned preparingThreads(unsigned threads, const BatchShape& shape, bool flushing) {
    const unsigned others = std::max(threads, 1u) - 1;
    // On two threads, a thread preparing small archives' files pays for itself by grouping their flushes;
    // without them it only hands over each plan and file (10,000 archives of three files on 2 cores,
    // --no-flush: 3.45-5.94 s with it against 2.44-3.07 s on one thread; with the flush 5.2-6.7 s
    // against 8.2-14.9 s).
    if (smallEntries(shape) && !manySmallEntries(shape))
        return others < 2 && !flushing ? 0 : std::min(others, kSmallPreparing);
    return std::min(others, kMaxPreparing);
}

} // namespace quillmere
