#pragma once

#include "pending_file.h"
#include "system/unique_fd.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmere {

class DiskFlush;

// Gives complete files the names the extraction chose for them, on threads of its own: the extraction
// decides every name in order (the folder's index already counts the names handed out here), and only the
// system calls (waiting for the file's flush, linkat, close) run here, in any order, since the folders
// they go into already exist. A name found taken when the link comes (by another process meanwhile) is
// handed back, file and all, so that the extraction picks the next free one: nothing is ever replaced.
//
// Each link takes its folder's lock in the kernel, so the jobs of one folder go to one thread while any of
// them is not yet done, and threads link into different folders side by side instead of waiting for each
// other's lock (100,000 files in 1,000 folders: most of three threads' time was spent spinning on it).
class Placer {
  public:
    struct Job {
        PendingFile file;
        std::shared_ptr<const UniqueFd> folder; // where it goes
        std::string name;
        std::uint64_t flushMark = 0; // DiskFlush's mark once its data were written
        std::uint64_t group = 0;     // its folder: the jobs of one group go to one thread at a time
        // Results, once done:
        int flushError = 0; // its data could not be brought onto the disk: left unnamed
        int linkError = 0;  // EEXIST: the name was taken meanwhile (the file is still open, unnamed)
        int closeError = 0;
        bool dropped = false; // the run was stopped before its link
    };

    // threads >= 1; at most maxJobs files (each an open descriptor) wait or are being placed at once.
    Placer(unsigned threads, std::size_t maxJobs, DiskFlush* flush, const std::atomic<bool>* stop);
    ~Placer(); // places what was submitted (or drops it, when stopped) before it returns
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Hands a job over, waiting while maxJobs are not yet given back; false (the job left as it was) when
    // the first of them is done: collect() makes room.
    bool submit(Job& job);
    // The jobs done, in the order they were submitted, up to the first one not yet done; with wait, all
    // of them (those no thread has begun are placed on the calling thread, the latest of each thread's
    // first, so as to meet its thread in the same folder as late as possible).
    std::vector<Job> collect(bool wait);
    bool empty() const; // every job submitted has been given back

  private:
    struct Slot {
        Job job;
        unsigned thread = 0;
        bool done = false;
    };
    struct Group {
        unsigned thread = 0;
        std::size_t unfinished = 0; // its jobs not yet done
    };

    void work(unsigned index);
    void place(Job& job);
    void finished(Slot& slot); // under the lock
    bool allStarted() const;   // under the lock

    DiskFlush* flush_;
    const std::atomic<bool>* stop_;
    std::size_t maxJobs_;
    mutable std::mutex mutex_;
    std::condition_variable progress_; // the extraction waits for room or for the last job
    // Jobs not yet given back, in the order they were submitted.
    std::deque<std::unique_ptr<Slot>> jobs_;
    // Per thread: its jobs not yet begun, in order; its wake-up; its jobs not yet done.
    struct Lane {
        std::deque<Slot*> waiting;
        std::condition_variable ready;
        std::size_t unfinished = 0;
    };
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::unordered_map<std::uint64_t, Group> groups_; // groups with jobs not yet done
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

} // namespace quillmere
