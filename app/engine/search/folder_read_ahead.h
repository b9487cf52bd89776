#pragma once

#include "folder_listing.h"
#include "read_ahead_policy.h"
#include "system/ordered_prefetch.h"
#include "system/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillmere {

// A folder as a reading thread found it: opened (relative to its parent's descriptor, never through a
// link), identified and listed, or where that failed.
struct AheadFolder {
    int openError = 0;           // errno of the open (then nothing else is set)
    int statError = 0;           // errno of folderId
    int readError = 0;           // errno of the listing, which may be partial
    bool pseudo = false;         // on a pseudo file system
    bool childrenQueued = false; // its subfolders are read ahead too
    FileId id;
    std::string path;                  // the folder's full path
    std::vector<std::string> archives; // its archives' full paths, in list order (listing.files is empty)
    FolderListing listing;
};

// Reads folders ahead of the walk on a pool of threads, nearest first in the walk's own order (depth
// first, pre-order), so that the walk mostly finds each folder already opened, listed, sorted and its
// archives' full paths built: the walk only applies its rules in order and hands the paths on. A thread
// reads a little of the tree at a time (a chunk: consecutive subfolders of one folder, each with its
// subtree, keyed by its first folder) and hands it over whole through the ordered prefetch; what the
// chunk did not reach (its open folders' unread subfolders, the run's later subfolders) is offered as
// more work. Where no thread has reached the folder the walk needs, the walk reads that chunk itself, and
// while the chunk it needs is being read and every thread is busy, it reads the next one. It decides
// nothing: the walk takes each reading in its order, applies its own rules to it (the visited folders among
// them, so that a folder reached twice is entered where the walk's order first meets it), and reads
// whatever is missing itself. A chunk the walk has passed is abandoned: its thread stops, and what lies
// below it is not read. Bounded: at most kMaxAhead readings wait to be taken or are being made (past half
// of it, only folders before the farthest reading are read), at most maxHeld descriptors are held in all
// (the folders waiting for their subfolders to be read, every chunk being read and the folder it is
// opening; each place is taken before its descriptor is opened), and nothing deeper than kMaxDepth levels
// below the start is read. A folder that could not be opened for lack of descriptors is not read at all:
// the walk reads it itself. The pool grows where reads wait for their file system (read_ahead_policy.h).
class FolderReadAhead {
  public:
    using Key = std::vector<std::uint32_t>; // child indices from the start folder down
    using Opener = std::function<int(int atFd, const char* name, const std::string& fullPath, bool follow)>;
    using PseudoCheck = std::function<bool(int fd, dev_t device)>;
    static constexpr std::size_t kMaxAhead = 16384;
    static constexpr std::size_t kMaxDepth = 256;
    static constexpr std::size_t kChunk = 64; // folders a thread reads at once (see read_ahead::kChunkTime)

    FolderReadAhead(unsigned threads, std::size_t maxHeld, Opener open, PseudoCheck pseudo,
                    const std::atomic<bool>* stop);
    ~FolderReadAhead();
    FolderReadAhead(const FolderReadAhead&) = delete;
    FolderReadAhead& operator=(const FolderReadAhead&) = delete;

    // The walk entered the folder at key, open on fd (borrowed), whose subfolders these are.
    void entered(int fd, const Key& key, const std::string& path, const std::vector<std::string>& folders);
    // The walk is about to visit the subfolder name at key: its reading when one was made (waiting while
    // it is under way), else null; the walk may move from it, and it stays valid until the next call.
    // Whatever lies before key in the walk's order is dropped.
    AheadFolder* take(const Key& key, const std::string& name);
    // The reading the walk will most likely take next, when it is at hand: only to be looked at.
    const AheadFolder* peek() const {
        return position_ < current_.size() ? &current_[position_].folder : nullptr;
    }
    // Names the walk is done with: freed on a reading thread, where they were made (freeing memory
    // another thread allocated is slow, and the walk is the one thread everything waits for).
    void dispose(std::vector<std::string>&& names);

    // How the prefetch is configured for folders (public for the prefetch; nothing else uses it).
    struct Reading {
        Key key;
        std::string name;
        bool threw = false; // the opener threw: the walk meets it again itself
        AheadFolder folder;
    };
    // A listed folder whose subfolders are still to be read: its descriptor and its place in the budget,
    // shared by the runs of its subfolders pending or being read, and closed when the last one is done.
    struct Parent {
        UniqueFd fd;
        PrefetchBudget::Share place;
        Key key;
        std::string path;
        std::vector<std::string> names;
    };
    // Subfolders [next, end) of a parent, still to be read.
    struct Siblings {
        std::shared_ptr<Parent> parent;
        std::uint32_t next = 0;
        std::uint32_t end = 0;
    };
    struct Work {
        using Key = FolderReadAhead::Key;
        using Source = Siblings;
        // A run of consecutive subfolders, read one subtree after another into one chunk: in a tree
        // where most folders hold few or no subfolders, one subfolder's subtree is mostly a folder or
        // two, and a chunk a folder would cost the hand-over of a chunk (the prefetch's lock, its maps,
        // the walk's turn to take it) for every folder.
        struct Task {
            std::shared_ptr<Parent> parent;
            std::uint32_t first = 0;
            std::uint32_t end = 0;
        };
        using Item = std::vector<Reading>; // a chunk, in the walk's order, the first at its key
        struct Waste {
            std::vector<Reading> readings;
            std::vector<std::string> names;
        };
        using Context = OrderedPrefetch<Work>::Context;

        std::optional<Key> front(const Source& parent) const;
        Task pop(Source& parent) const;
        void skip(Source& parent, const Key& key) const noexcept;
        PrefetchCost cost(std::size_t, const Source&) const noexcept { return {kChunk, 0, 1}; }
        bool admit(std::size_t, const Source&) const noexcept { return true; }
        Item run(const Key& key, Task& task, Context& context) const;
        PrefetchCost held(const Item& chunk) const noexcept { return {chunk.size(), 0, 0}; }

        Opener open;
        PseudoCheck pseudo;
        FolderReadAhead* owner = nullptr;
    };

    // Subfolders a task takes at once (see Work::Task) while reads are answered from memory; where
    // they wait for their file system, and before the first window of reads says which, one, so that
    // every reading thread has a subfolder of its own. On the 3M benchmark tree 12,500 chunks instead of
    // 22,000 with one; the chunk's own bounds (kChunk, read_ahead::kChunkTime) still end a long run.
    static constexpr std::uint32_t kRun = 64;

  private:
    void retire(); // the chunk at hand is passed
    // After a chunk, on the thread that read it: more reading threads where reads wait.
    void grow(const read_ahead::ReadTally& chunk);

    Work work_;
    std::size_t maxHeld_;
    std::mutex tallyMutex_;
    read_ahead::ReadTally tally_; // reads since the last look at the number of threads
    // How the last window of reads went; until the first one, tasks of one subfolder, so that the
    // threads find work of their own at once.
    enum class Pace { Unknown, Quick, Waiting };
    std::atomic<Pace> pace_{Pace::Unknown};
    OrderedPrefetch<Work> prefetch_; // after what its threads use, so that they stop first
    // The chunk the walk is taking readings from, and where it is in it (the walk's thread only).
    std::vector<Reading> current_;
    PrefetchBudget::Share currentShare_;
    std::size_t position_ = 0;
};

} // namespace quillmere
