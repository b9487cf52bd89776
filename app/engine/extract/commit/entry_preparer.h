#pragma once

#include "extract/place/pending_file.h"
#include "extract/plan/archive_plan.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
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

// Reads the archives of a batch ahead of their extraction on a pool of threads: their plans first, then
// the data of the file entries that our own readers decode (stored, deflate, bzip2), each into an unnamed
// file in the destination. It chooses no name and links nothing: the extraction takes the prepared files
// archive by archive and entry by entry, and does whatever was not prepared itself, so the result is that
// of one thread whatever the timing. Decompressed but not yet taken files are bounded in number and bytes.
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

    // The most files and bytes that were ever decompressed but not taken at once.
    std::size_t peakFiles() const;
    std::uint64_t peakBytes() const;

  private:
    struct Key {
        std::size_t archive;
        std::size_t position;
        auto operator<=>(const Key&) const = default;
    };
    struct Slot {
        bool done = false;
        bool abandoned = false; // the extraction went past it while a worker was on it
        std::optional<PreparedFile> file;
        std::uint64_t size = 0; // its share of the byte bound, while it holds one
        bool large = false;
        std::unique_ptr<std::atomic<std::uint64_t>> written = std::make_unique<std::atomic<std::uint64_t>>(0);
    };
    struct PlanSlot {
        enum class State { Waiting, Reading, Read } state = State::Waiting;
        std::shared_ptr<ArchivePlan> plan;
        std::vector<bool> ahead;      // per entry: a file it may prepare (the committer's triage says so)
        std::size_t countedAhead = 0; // its entries, while it is beyond the current archive
    };

    void work(std::uint64_t seed);
    // Prepares the job on the calling thread and hands the file over; the lock is released meanwhile.
    void run(std::unique_lock<std::mutex>& lock, Key job, std::uint64_t random, struct DataBuffers& buffers);
    void prepareHere(std::unique_lock<std::mutex>& lock);
    bool stopping() const;
    // Under the lock: the next entry to prepare, or the next archive to read ahead (archive index with
    // position npos), or nothing.
    std::optional<Key> nextJob();
    std::optional<Key> nextFrom(Key& cursor, bool large);
    std::optional<std::size_t> nextPlan();
    void readPlan(std::unique_lock<std::mutex>& lock, std::size_t archive);
    std::optional<PreparedFile> prepare(const ArchivePlan& plan, const CentralEntry& entry,
                                        std::uint64_t random, struct DataBuffers& buffers,
                                        std::atomic<std::uint64_t>& progress);
    void drop(std::map<Key, Slot>::iterator slot);
    // Drops the slots of archives up to archive; prepared files are moved to gone.
    void dropThrough(std::size_t archive, std::vector<Slot>& gone);
    void release(Slot& slot); // gives back the slot's share of the bounds
    void wakeWorker();

    std::vector<std::string> archives_;
    int destination_;
    Settings settings_;
    const std::atomic<bool>* stop_;

    mutable std::mutex mutex_;
    std::condition_variable workReady_; // workers wait here for something to do
    std::condition_variable slotDone_;  // the extraction waits here for an entry or a plan
    bool shutdown_ = false;
    std::atomic<bool> givenUp_{false};
    std::size_t idleWorkers_ = 0;
    bool extractionWaiting_ = false;
    std::vector<PlanSlot> plans_;
    std::size_t current_ = 0;      // the archive being extracted
    Key smallCursor_{0, 0};        // the next small entry a worker may prepare
    Key largeCursor_{0, 0};        // the next large one
    std::size_t planCursor_ = 0;   // the next archive whose plan may be read ahead
    Key committed_{0, 0};          // entries before this are no longer wanted
    std::size_t entriesAhead_ = 0; // entries in plans read beyond the current archive
    std::map<Key, Slot> slots_;    // entries being prepared or prepared, not yet taken
    std::size_t inFlightSmall_ = 0;
    std::size_t smallRunning_ = 0; // small entries being prepared right now
    std::size_t inFlightLarge_ = 0;
    std::uint64_t inFlightBytes_ = 0;
    std::size_t peakFiles_ = 0;
    std::uint64_t peakBytes_ = 0;
    std::vector<std::thread> threads_;
    std::unique_ptr<struct DataBuffers> hereBuffers_; // for entries prepared on the extraction's thread
    std::uint64_t hereRandom_ = 0;
};

} // namespace quillmere
