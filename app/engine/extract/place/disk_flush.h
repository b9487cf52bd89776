#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace quillmere {

// What the run tells about the disk, in the order it happens (a seam for tests; called on whichever thread
// does it, so it must be thread-safe). A group flush under way when the run ends is not waited for: its
// flushing() may still be running then, and nothing more is told of it.
class DiskObserver {
  public:
    virtual ~DiskObserver() = default;
    // The file open on fd holds all its data.
    virtual void written(int fd) = 0;
    // A flush begins or ended: syncfs of the file system of fd (group), fdatasync of fd (file), or fsync of
    // a folder whose names were given (folder).
    enum class Flush { Group, File, Folder };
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
    // destinationFd is borrowed. Disabled, nothing is ever flushed (a benchmark's comparison). A stop
    // breaks off waiting for a flush.
    DiskFlush(int destinationFd, bool enabled, DiskObserver* observer = nullptr,
              const std::atomic<bool>* stop = nullptr);
    // Never waits for a flush under way: it ends on its own (a stop or a close must not wait for the
    // disk to write what other programs wrote), and the observer hears nothing more of it.
    ~DiskFlush();
    DiskFlush(const DiskFlush&) = delete;
    DiskFlush& operator=(const DiskFlush&) = delete;

    // The file open on fd (on the destination's file system) holds all its data: the mark that a later
    // flush must pass to cover it.
    std::uint64_t written(int fd);
    // Before the file's link: returns once its data are on the disk, flushing when no flush since its mark
    // covers it yet. 0, ECANCELED when a stop came first (the file is not to be named), or the errno that
    // says they may not be.
    int cover(std::uint64_t mark, int fd);
    // Whether cover(mark) would return at once (a flush since the mark has ended, or none is needed).
    bool covered(std::uint64_t mark);
    // The same for a file on another file system than the destination's: flushed alone.
    int coverAlone(int fd);
    // The file open on fd gets its name now, in the folder open on folderFd.
    void linking(int fd, int folderFd);
    // A folder was made in the folder open on parentFd.
    void folderMade(int parentFd);
    // A name given in a folder on another file system than the destination's, onto the disk.
    int nameAlone(int folderFd);
    // Everything named so far onto the disk (the end of a run): 0 or an errno. The files' data are there
    // already, so the folders named in since the last flush began are flushed, each alone: that costs the
    // journal's commit of our names, not the writing of whatever else waits for the disk. Past a few
    // dozen folders, one flush of the file system instead.
    int flushAll();

  private:
    struct State;
    void named(int folderFd); // the folder's names must be on the disk when the run ends

    std::shared_ptr<State> state_; // shared with the flush thread, which may outlive this object
    std::thread thread_;           // flushes while files are written
};

} // namespace quillmere
