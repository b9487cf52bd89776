#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

// What is known of a batch before its extraction starts: how many archives, and of the first few their
// bytes and entries (their end records say how many).
struct BatchShape {
    std::size_t archives = 0;
    std::size_t sampled = 0; // archives whose end record was read
    std::uint64_t sampledBytes = 0;
    std::uint64_t sampledEntries = 0;
};

// Reads the end records of the batch's first archives (a handful of opens and reads: a hint, not a check;
// an archive that cannot be read is left out of the sample).
BatchShape sampleBatch(const std::vector<std::string>& archives);

// Whether the batch's archives hold many small entries each (by the sample): their links are made on threads
// of their own, and preparing their files is what the extraction waits for.
bool manySmallEntries(const BatchShape& shape);

// Threads that prepare entries ahead of the extraction (beside the extracting thread itself), for a run on
// threads threads: none on one thread; where the entries are small (by the sample), few, since a small file
// costs the file system more than its decoding, and more threads only contend for the destination and for
// the hand-over of each plan and file; else, and for archives of many small entries, up to kMaxPreparing.
// flushing: whether files are brought onto the disk before their names (always, but in a benchmark's
// comparison).
unsigned preparingThreads(unsigned threads, const BatchShape& shape, bool flushing = true);

} // namespace quillmere
