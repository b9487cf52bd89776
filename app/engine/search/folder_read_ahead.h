#pragma once

#include "folder_listing.h"
#include "read_ahead_policy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace quillmere {

// A folder as a reading thread found it: opened (relative to its parent's descriptor, never through a
// link), identified and listed, or where that failed.
struct AheadFolder {
    int openError = 0;           // errno of the open (then nothing else is set)
    int statError = 0;           // errno of fstat
    int readError = 0;           // errno of the listing, which may be partial
    bool pseudo = false;         // on a pseudo file system
    bool childrenQueued = false; // its subfolders are read ahead too
    struct stat st {};
    std::string path;                  // the folder's full path
    std::vector<std::string> archives; // its archives' full paths, in list order (listing.files is empty)
    FolderListing listing;
};

// Reads folders ahead of the walk on a pool of threads, nearest first in the walk's own order (depth
// first, pre-order), so that the walk mostly finds each folder already opened, listed, sorted and its
// archives' full paths built: the walk only applies its rules in order and hands the paths on. A thread
// reads a small subtree at a time (a chunk) and hands it over whole; the walk takes over every finished
// chunk whenever it takes the lock, so that the threads and the walk seldom meet there. Where no thread
// has reached the folder the walk needs, the walk reads that chunk itself, and while the chunk it needs
// is being read and every thread is busy, it reads the next one. It decides nothing: the walk takes each
// reading in its order, applies its own rules to it (the visited folders among them, so that a folder
// reached twice is entered where the walk's order first meets it), and reads whatever is missing itself.
// Bounded: at most kMaxAhead readings wait to be taken (past half of it, only folders before the
// farthest reading are read), at most maxHeld descriptors are held in all (the folders waiting for their
// subfolders to be read, every chunk being read and the folder it is opening; each place is taken before
// its descriptor is opened), and nothing deeper than kMaxDepth levels below the start is read. A folder
// that could not be opened for lack of descriptors is not read at all: the walk reads it itself. The
// pool grows where reads wait for their file system (read_ahead_policy.h).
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
    // Names the walk is done with: freed on a reading thread, where they were made (freeing memory
    // another thread allocated is slow, and the walk is the one thread everything waits for).
    void dispose(std::vector<std::string>&& names);

  private:
    struct Parent; // a listed folder whose subfolders are read ahead: its descriptor and names
    struct Reading {
        Key key;
        std::string name;
        bool threw = false; // the opener threw: the walk meets it again itself
        AheadFolder folder;
    };
    struct Chunk {
        bool done = false;
        bool abandoned = false;
        std::vector<Reading> readings; // in the walk's order, the first at the chunk's key
    };
    struct ByNext {
        bool operator()(const std::shared_ptr<Parent>& a, const std::shared_ptr<Parent>& b) const;
    };

    using Clock = std::chrono::steady_clock;
    void work();
    void readNext(std::unique_lock<std::mutex>& lock);
    void readChunk(const std::shared_ptr<Parent>& parent, const Key& key, const std::string& name,
                   Chunk& chunk, std::vector<std::shared_ptr<Parent>>& frontier);
    // readChunk, and how its reads went, for grow.
    read_ahead::ReadTally readChunkTallied(const std::shared_ptr<Parent>& parent, const Key& key,
                                           const std::string& name, Chunk& chunk,
                                           std::vector<std::shared_ptr<Parent>>& frontier);
    // Under the lock, after a chunk: more reading threads where reads wait (read_ahead_policy.h).
    void grow(const read_ahead::ReadTally& chunk);
    void addParent(std::shared_ptr<Parent> parent);
    std::shared_ptr<Parent> makeParent(int fd, Key key, std::string path, std::vector<std::string> names,
                                       std::uint32_t next);
    bool stopping() const;
    bool tooFarAhead() const; // under the lock: no reading now, for the bound on readings waiting
    bool takeDescriptor();    // one place in the budget, or false when it is spent
    void giveDescriptor();
    void closeHeld(int fd); // closes a descriptor that holds a place
    // The walk's side: makes the chunk at key (taken over already) the one at hand, dropping those before.
    bool takeReady(const Key& key);
    void spend(std::vector<Reading>&& readings); // the walk is done with these readings
    void handOverSpent();                        // under the lock: spent memory to the reading threads

    std::size_t maxHeld_;
    Opener open_;
    PseudoCheck pseudo_;
    const std::atomic<bool>* stop_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::atomic<bool> shutdown_{false}; // read without the lock by a thread in the middle of a chunk
    std::size_t idle_ = 0;              // threads waiting for something to read
    bool walkWaiting_ = false;          // the walk waits for a chunk
    std::set<std::shared_ptr<Parent>, ByNext> parents_; // with subfolders still to read, nearest first
    std::map<Key, Chunk> chunks_;                       // under way or done, by their first key
    // Readings made and not yet passed by the walk (in chunks_, ready_ and current_).
    std::atomic<std::size_t> ahead_{0};
    std::atomic<bool> roomWanted_{false}; // a thread waits for ahead_ to fall
    Key farthest_;                        // the first key of the farthest chunk done so far
    std::atomic<std::size_t> held_{0};    // places taken in the descriptor budget
    // The chunk the walk is taking readings from, and where it is in it (the walk's thread only).
    std::vector<Reading> current_;
    std::size_t position_ = 0;
    std::map<Key, std::vector<Reading>> ready_;      // chunks done, taken over from chunks_
    std::vector<std::vector<Reading>> spent_;        // chunks passed, handed over at the next lock
    std::vector<std::vector<std::string>> disposed_; // the walk's, handed over with the next chunk taken
    // Memory the walk is done with, freed by the next thread that looks for work.
    std::vector<std::vector<Reading>> spentChunks_;
    std::vector<std::vector<std::string>> spentNames_;
    read_ahead::ReadTally tally_;      // reads since the last look at the number of threads
    std::vector<std::thread> workers_; // grown under the lock, never once shutdown_ is set
};

} // namespace quillmere
