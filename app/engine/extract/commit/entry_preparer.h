#pragma once

#include "extract/place/pending_file.h"
#include "extract/plan/archive_plan.h"
#include "system/ordered_prefetch.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// A file entry already decompressed into an unnamed file, checked against its size and CRC-32 and given
// its mode and time: all that is left is to choose its name and link it.
struct PreparedFile {
    PendingFile file;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    int attributeError = 0;      // errno of a mode or time that could not be set, reported once it is placed
    std::uint64_t flushMark = 0; // DiskFlush's mark once its data were written
};

class DiskFlush;
struct DataBuffers;

// Reads the archives of a batch ahead of their extraction on a pool of threads: their plans first, then
// the data of the file entries that our own readers decode (stored, deflate, bzip2), each into an unnamed
// file in the destination. It chooses no name and links nothing: the extraction takes the prepared files
// archive by archive and entry by entry, and does whatever was not prepared itself, so the result is that
// of one thread whatever the timing. It is the ordered prefetch configured for archives: keyed by archive
// and entry, its plans read in one lane and small and large entries prepared in two more, and everything
// held ahead (decompressed files not yet taken, in number and bytes, and their descriptors) bounded.
class EntryPreparer {
  public:
    struct Settings {
        // 0: no thread of its own; the extraction writes the next small entries ahead itself whenever it
        // meets one that is not ready, so that one flush of the disk covers a group of them.
        unsigned threads = 1;
        bool restoreTimes = true;
        mode_t umask = 022;
        std::size_t maxFiles = 256;
        std::uint64_t maxBytes = std::uint64_t{1} << 30;
        std::optional<NameEncoding> nameEncoding; // imposed on every archive's unflagged names
        DiskFlush* flush = nullptr; // told of every file written, so that its link can wait for the disk
        unsigned decodeThreads = 1; // threads one large entry may be decoded on
        // Threads preparing small entries at once; 0: kSmallWorkers, where the extraction's own pace is
        // the limit and more would only contend with it for the file system's locks.
        unsigned smallWorkers = 0;
    };

    // destinationFd is borrowed and must stay open while the preparer lives.
    EntryPreparer(std::vector<std::string> archives, int destinationFd, Settings settings,
                  const std::atomic<bool>* stop);
    ~EntryPreparer(); // stops the threads; files not taken are gone with it
    EntryPreparer(const EntryPreparer&) = delete;
    EntryPreparer& operator=(const EntryPreparer&) = delete;

    // Archive i's plan, read by a worker or now; null when reading it threw (the caller reads it again and
    // meets the same failure at its own boundary).
    std::shared_ptr<ArchivePlan> plan(std::size_t archive);
    // The prepared file of the entry at position (in the plan's order), waiting while a worker is on it;
    // nothing when it was not prepared (the caller extracts it itself). Entries before position that were
    // not taken are dropped.
    // While it waits, waiting is told now and then how many bytes of the entry are done.
    std::optional<PreparedFile> take(std::size_t archive, std::size_t position,
                                     const std::function<void(std::uint64_t done)>& waiting = {});
    // Done with archive i: whatever of it was not taken is dropped, and its plan is released.
    void finished(std::size_t archive);

    // Drops every file decompressed ahead and prepares no more (plans are still read ahead); returns once
    // no thread is writing any more.
    void giveUp();
    bool givenUp() const;

    // The most files and bytes that were ever decompressed (or being decompressed) but not taken at once.
    std::size_t peakFiles() const;
    std::uint64_t peakBytes() const;

    // How the prefetch is configured for archives (public for the prefetch; nothing else uses it).
    struct Key {
        std::size_t archive = 0;
        std::size_t position = 0; // 0: the archive's plan; p + 1: its entry p
        auto operator<=>(const Key&) const = default;
    };
    struct ReadPlan {
        std::shared_ptr<ArchivePlan> plan;
        std::vector<bool> ahead; // per entry: a file it may prepare (the committer's triage says so)
    };
    struct Work {
        using Key = EntryPreparer::Key;
        // The plans still to read (lane 0), or one archive's small or large entries still to prepare.
        struct Source {
            std::size_t archive = 0;
            std::size_t end = 0;                  // plans: the archives' count
            std::shared_ptr<const ReadPlan> plan; // entries: the plan they are in
            std::size_t entry = 0;                // entries: the next one of its lane
            bool large = false;
        };
        struct Task {
            std::size_t archive = 0;
            std::shared_ptr<const ReadPlan> plan; // null: read this plan
            std::size_t entry = 0;
            std::unique_ptr<std::atomic<std::uint64_t>> written =
                std::make_unique<std::atomic<std::uint64_t>>(0);
        };
        struct Item {
            std::shared_ptr<const ReadPlan> plan; // a plan task's plan, null when it was not kept
            std::optional<PreparedFile> file;     // an entry's file, nothing when it was not prepared
        };
        struct Waste {};
        using Context = OrderedPrefetch<Work>::Context;

        std::optional<Key> front(const Source& source) const noexcept;
        Task pop(Source& source) const;
        void skip(Source& source, const Key& key) const noexcept;
        PrefetchCost cost(std::size_t lane, const Source& source) const noexcept;
        bool admit(std::size_t lane, const Source& source) const noexcept;
        Item run(const Key& key, Task& task, Context& context);
        PrefetchCost held(const Item& item) const noexcept;

        // The next entry of source's lane from source.entry on (the entries' count when none is left).
        void settle(Source& source) const noexcept;
        Item readPlan(std::size_t archive, Context& context);
        std::optional<PreparedFile> prepare(const ArchivePlan& plan, const CentralEntry& entry,
                                            std::uint64_t random, DataBuffers& buffers,
                                            std::atomic<std::uint64_t>& progress, Context& context);

        std::vector<std::string> archives;
        int destination = -1;
        Settings settings;
        const std::atomic<bool>* stop = nullptr;
        std::atomic<bool> givenUp{false};
        std::atomic<std::size_t> current{0};                      // the archive being extracted
        std::atomic<std::size_t> entriesAhead{0};                 // entries in plans read beyond it
        std::unique_ptr<std::atomic<std::size_t>[]> countedAhead; // per archive: its share of entriesAhead
        std::vector<std::unique_ptr<DataBuffers>> buffers;        // per worker, the consumer's last
        std::vector<std::mt19937_64> random;
    };

  private:
    static std::size_t countAhead(Work& work, std::size_t archive);

    Work work_;
    std::unique_ptr<OrderedPrefetch<Work>> prefetch_;
};

} // namespace quillmere
