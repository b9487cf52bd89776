#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quillmere {

// What the run tells about the disk, in the order it happens (a seam for tests; called on whichever thread
// does it, so it must be thread-safe).
class DiskObserver {
  public:
    virtual ~DiskObserver() = default;
    // The file open on fd holds all its data.
    virtual void written(int fd) = 0;
    // A flush begins or ended: syncfs of the file system of fd (group) or fdatasync of fd (file).
    enum class Flush { Group, File };
    virtual void flushing(Flush kind, int fd) = 0;
    virtual void flushed(Flush kind, int fd, int error) = 0;
    // The file open on fd is about to get a real name.
    virtual void linking(int fd) = 0;
};

// Makes sure that a file stands under its real name only once its data are on the disk, and that the
// run's names are on the disk when it ends. Flushes are grouped: one syncfs of the destination's file
// system covers every file written before it began, so a batch of files costs one flush, not one each.
// A file system that cannot flush is used as it is.
class DiskFlush {
  public:
    // destinationFd is borrowed. Disabled, nothing is ever flushed (a benchmark's comparison).
    DiskFlush(int destinationFd, bool enabled, DiskObserver* observer = nullptr);
    ~DiskFlush();
    DiskFlush(const DiskFlush&) = delete;
    DiskFlush& operator=(const DiskFlush&) = delete;

    // The file open on fd (on the destination's file system) holds all its data: the mark that a later
    // flush must pass to cover it.
    std::uint64_t written(int fd);
    // Before the file's link: returns once its data are on the disk, flushing when no flush since its mark
    // covers it yet. 0, or the errno that says they may not be.
    int cover(std::uint64_t mark, int fd);
    // Whether cover(mark) would return at once (a flush since the mark has ended, or none is needed).
    bool covered(std::uint64_t mark);
    // The same for a file on another file system than the destination's: flushed alone.
    int coverAlone(int fd);
    // The file open on fd gets its name now.
    void linking(int fd);
    // A folder was made in the destination's file system: the last flush must cover its name too.
    void folderMade();
    // A name given in a folder on another file system than the destination's, onto the disk.
    int nameAlone(int folderFd);
    // Everything written so far, names included, onto the disk (the end of a run): 0 or an errno.
    int flushAll();

  private:
    int group(std::unique_lock<std::mutex>& lock); // one syncfs; under the lock, released while it runs
    // One file's (or folder's) own flush, told to the observer; fdatasync for data, fsync for names.
    int fileFlush(int fd, int (*flushCall)(int));
    static bool cannotFlush(int error);

    int destination_;
    bool enabled_;
    DiskObserver* observer_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool unsupported_ = false;
    bool running_ = false;
    std::uint64_t started_ = 0;    // flushes begun
    std::uint64_t finished_ = 0;   // flushes ended (in order: one runs at a time)
    std::uint64_t lastFailed_ = 0; // the last flush that failed (0: none)
    bool dirty_ = false;           // a file was written since the last flush began
    bool named_ = false;           // a file was linked since the last flush began
    bool closing_ = false;
    std::condition_variable wanted_;
    std::thread thread_; // flushes while files are written
};

} // namespace quillmere
