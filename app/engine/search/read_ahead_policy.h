#pragma once

#include <chrono>
#include <cstddef>

// How many folder reads the search keeps under way at once. On a local disk with its folders in memory a
// read costs CPU alone, so one reading thread per core is what helps; on a network share or a FUSE layer
// it mostly waits for the server, and then the number of reads waiting side by side, not the cores, sets
// the pace. These decide only how many reads are under way: the walk takes the readings in its own
// order, so the list and its order are the same whatever they say.
namespace quillmere::read_ahead {

// A reading thread hands over what it reads (its chunk: a run of subfolders, each with its subtree)
// after FolderReadAhead::kChunk folders or after this long, whichever comes first, so that the subfolders
// it has not reached are open to every thread. 64 folders of the 300k and 3M benchmark trees, in memory,
// take 0.2-0.5 ms, so there the folder count ends a chunk; on a file system that answers each call after
// 1 ms (bench/slow_fs_bench.sh: a lookup, an opendir and a readdir, about 3 ms a folder; 5 ms while each
// folder also cost a getattr) a chunk is one folder. Measured there with 64 readers: 0.45 s with this
// bound, 1.54 s without it (a 64-folder chunk keeps its subtree on one thread for a third of a second).
inline constexpr std::chrono::microseconds kChunkTime{2000};

// What the reading threads saw over some folder reads: how many, how often their thread slept of its
// own accord meanwhile (voluntary context switches: waits for the file system, or for a lock in the
// kernel, but not for a CPU that others took), and how long the reads took in all.
struct ReadTally {
    std::size_t folders = 0;
    long sleeps = 0;
    std::chrono::microseconds time{0};
};

// Folders a decision looks at: the reads of all threads together, so that a few reads that met a busy
// lock decide nothing.
inline constexpr std::size_t kWindow = 64;

// Reads wait for their file system (readsWait) when, over a window, each slept at least once and took at
// least this long on average. Warm local trees (300k and 3M entries, 14 readers) show 0.03-0.3 sleeps a
// folder (memory map lock, page faults), at most 1.4 in a 64-folder window, and 10-20 us a read; the 1 ms
// FUSE layer 3-4 sleeps and 3-5 ms a read; a network share a few sleeps and 0.2 ms or more.
inline constexpr std::chrono::microseconds kWaitingRead{500};

// Whether the reads of a window waited for their file system (see kWaitingRead).
bool readsWait(const ReadTally& window);

// Reading threads at most once reads wait: the run's bound on threads (one per core, at most 16) holds
// for these too. Measured on bench/slow_fs_bench.sh (1 ms a call, 4,000 folders, 15 cores, load 8-10;
// best and median of 4): 14 readers 1.47/1.48 s, 32 0.73/0.74 s, 64 0.45/0.47 s, 128 0.51/0.66 s;
// fdfind on its 15 threads takes 4.1 s, so 16 readers are well ahead of it and more would only add to
// the server's queue (a network share has its own limit on requests in flight: NFS's 64 slots, SMB's
// credits).
inline constexpr unsigned kMaxReaders = 16;

// The number of reading threads wanted, with `readers` now, after a window of reads, while `waiting`
// folders have subfolders that no thread reads yet and `descriptors` open folders are the read-ahead's
// budget. Reads that wait (see kWaitingRead) bring the readers to kMaxReaders at once, or to a quarter
// of the budget (each reader holds a few folders open while it reads), when there is work for more;
// otherwise the count stays: reads answered from memory gain nothing from threads beyond the cores. It
// never shrinks (a reader with nothing to read only sleeps).
unsigned readersWanted(unsigned readers, const ReadTally& window, std::size_t waiting,
                       std::size_t descriptors);

} // namespace quillmere::read_ahead
