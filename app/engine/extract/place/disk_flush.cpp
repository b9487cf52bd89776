// The data of a file reach the disk before its name does, and a run's names before it ends: otherwise a
// power cut or a pulled stick after "Completed" leaves empty files under real names (ext4 allocates and
// writes data seconds later than it commits a link), which a later run would even keep beside the good
// ones. One fdatasync per file would cost a journal commit each; a syncfs covers every file written before
// it began, so files are grouped under one.
#include "disk_flush.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

DiskFlush::DiskFlush(int destinationFd, bool enabled, DiskObserver* observer)
    : destination_(destinationFd), enabled_(enabled), observer_(observer) {
    // Files are flushed while they are written, so that a link seldom waits for its flush: a flush that
    // the extraction waited for would also hold back the threads that write ahead, held by their bounds.
    if (enabled_ && destination_ >= 0)
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!closing_) {
                if (!dirty_ || running_ || unsupported_) {
                    wanted_.wait(lock);
                    continue;
                }
                group(lock);
            }
        });
}

DiskFlush::~DiskFlush() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wanted_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool DiskFlush::cannotFlush(int error) {
    // Some network and FUSE file systems cannot flush at all: they are used as they are.
    return error == EINVAL || error == EROFS || error == ENOSYS || error == EOPNOTSUPP;
}

std::uint64_t DiskFlush::written(int fd) {
    if (observer_)
        observer_->written(fd);
    // Its writing is left to the flush thread's syncfs: started here (sync_file_range), it would allocate
    // and queue the blocks on the writer's own thread, which is the extraction itself on one thread.
    const std::lock_guard lock(mutex_);
    dirty_ = true;
    wanted_.notify_one();
    return started_;
}

void DiskFlush::linking(int fd) {
    if (observer_)
        observer_->linking(fd);
    const std::lock_guard lock(mutex_);
    named_ = true;
}

void DiskFlush::folderMade() {
    const std::lock_guard lock(mutex_);
    named_ = true;
}

int DiskFlush::group(std::unique_lock<std::mutex>& lock) {
    running_ = true;
    const std::uint64_t number = ++started_;
    dirty_ = false;
    named_ = false;
    lock.unlock();
    if (observer_)
        observer_->flushing(DiskObserver::Flush::Group, destination_);
    int error = 0;
    while (syncfs(destination_) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (observer_)
        observer_->flushed(DiskObserver::Flush::Group, destination_, error);
    lock.lock();
    running_ = false;
    finished_ = number;
    if (error != 0) {
        if (cannotFlush(error))
            unsupported_ = true;
        else
            lastFailed_ = number;
    }
    done_.notify_all();
    return unsupported_ ? 0 : error;
}

int DiskFlush::fileFlush(int fd, int (*flushCall)(int)) {
    if (observer_)
        observer_->flushing(DiskObserver::Flush::File, fd);
    int error = 0;
    while (flushCall(fd) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (observer_)
        observer_->flushed(DiskObserver::Flush::File, fd, error);
    return cannotFlush(error) ? 0 : error;
}

int DiskFlush::cover(std::uint64_t mark, int fd) {
    if (!enabled_)
        return 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (unsupported_)
            return 0;
        if (finished_ > mark) {
            if (lastFailed_ <= mark)
                return 0;
            // A group flush failed since: this file's own flush tells whether its data are the ones lost.
            lock.unlock();
            return fileFlush(fd, fdatasync);
        }
        if (running_) {
            // Either it began after the mark and covers the file, or the next one will.
            done_.wait(lock);
            continue;
        }
        group(lock);
    }
}

bool DiskFlush::covered(std::uint64_t mark) {
    if (!enabled_)
        return true;
    const std::lock_guard lock(mutex_);
    return unsupported_ || (finished_ > mark && lastFailed_ <= mark);
}

int DiskFlush::coverAlone(int fd) {
    return enabled_ ? fileFlush(fd, fdatasync) : 0;
}

int DiskFlush::nameAlone(int folderFd) {
    return enabled_ ? fileFlush(folderFd, fsync) : 0;
}

int DiskFlush::flushAll() {
    if (!enabled_)
        return 0;
    std::unique_lock lock(mutex_);
    while (running_)
        done_.wait(lock);
    if ((!dirty_ && !named_) || unsupported_)
        return 0;
    return group(lock);
}

} // namespace quillmere
