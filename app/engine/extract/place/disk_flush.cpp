// The data of a file reach the disk before its name does, and a run's names before it ends: otherwise a
// power cut or a pulled stick after "Completed" leaves empty files under real names (ext4 allocates and
// writes data seconds later than it commits a link), which a later run would even keep beside the good
// ones. One fdatasync per file would cost a journal commit each; a syncfs covers every file written before
// it began, so files are grouped under one.
#include "disk_flush.h"

#include "system/file_id.h"
#include "system/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmere {

namespace {

// Folders whose names the end of a run flushes one by one; past it, one syncfs. Each is held open until a
// flush covers it. On ext4 the first folder's fsync commits the journal and the others find their names
// committed; 32 keeps the descriptors few while a run that ends in the middle of an archive (a stop) has
// named in far fewer folders since its last flush began.
constexpr std::size_t kMaxNamedFolders = 32;

// How often a file waiting for its flush looks at the stop flag (a flush may take seconds on a busy disk).
constexpr auto kStopPoll = std::chrono::milliseconds(50);

bool cannotFlush(int error) {
    // Some network and FUSE file systems cannot flush at all: they are used as they are.
    return error == EINVAL || error == EROFS || error == ENOSYS || error == EOPNOTSUPP;
}

// syncfs, fdatasync or fsync of fd, again when a signal interrupts it: 0 or its errno.
int flushOnce(int (*flushCall)(int), int fd) {
    while (flushCall(fd) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

} // namespace

struct DiskFlush::State {
    UniqueFd destination; // our own copy: a flush that outlives the run still has it
    dev_t device = 0;
    bool enabled = false;
    DiskObserver* observer = nullptr; // cut off when the run ends during a flush
    const std::atomic<bool>* stop = nullptr;

    std::mutex mutex;
    std::condition_variable done;
    std::condition_variable wanted;
    bool unsupported = false;
    bool running = false;
    std::uint64_t started = 0;    // flushes begun
    std::uint64_t finished = 0;   // flushes ended (in order: one runs at a time)
    std::uint64_t lastFailed = 0; // the last flush that failed (0: none)
    bool dirty = false;           // a file was written since the last flush began
    bool closing = false;

    // Folders named in since a flush began that has not ended well yet: `since` is the number of flushes
    // begun when the last name was given there, so flush since + 1 covers it.
    struct Named {
        FileId id;
        UniqueFd fd;
        std::uint64_t since;
    };
    std::vector<Named> named;
    bool tooMany = false; // more folders than kept: the end needs a flush of the file system
    std::uint64_t tooManySince = 0;

    bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }

    // One syncfs; under the lock, released while it runs. Its end is told under the lock, so that the
    // owner can cut the observer off.
    int group(std::unique_lock<std::mutex>& lock) {
        running = true;
        const std::uint64_t number = ++started;
        dirty = false;
        DiskObserver* const told = observer;
        lock.unlock();
        if (told)
            told->flushing(DiskObserver::Flush::Group, destination.get());
        const int error = flushOnce(syncfs, destination.get());
        lock.lock();
        if (observer)
            observer->flushed(DiskObserver::Flush::Group, destination.get(), error);
        running = false;
        finished = number;
        if (error != 0) {
            if (cannotFlush(error))
                unsupported = true;
            else
                lastFailed = number;
        } else {
            std::erase_if(named, [&](const Named& folder) { return folder.since < number; });
            if (tooMany && tooManySince < number)
                tooMany = false;
        }
        done.notify_all();
        return unsupported ? 0 : error;
    }

    // One file's (or folder's) own flush, told to the observer; fdatasync for data, fsync for names.
    int fileFlush(int fd, int (*flushCall)(int), DiskObserver::Flush kind) {
        if (observer)
            observer->flushing(kind, fd);
        const int error = flushOnce(flushCall, fd);
        if (observer)
            observer->flushed(kind, fd, error);
        return cannotFlush(error) ? 0 : error;
    }
};

DiskFlush::DiskFlush(int destinationFd, bool enabled, DiskObserver* observer, const std::atomic<bool>* stop)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.enabled = enabled;
    s.observer = observer;
    s.stop = stop;
    if (!enabled || destinationFd < 0)
        return;
    s.destination.reset(fcntl(destinationFd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!s.destination || fstat(s.destination.get(), &st) != 0) {
        s.unsupported = true; // nothing to flush through; the run itself reports the destination
        return;
    }
    s.device = st.st_dev;
    // Files are flushed while they are written, so that a link seldom waits for its flush: a flush that
    // the extraction waited for would also hold back the threads that write ahead, held by their bounds.
    thread_ = std::thread([shared = state_] {
        State& flush = *shared;
        std::unique_lock lock(flush.mutex);
        while (!flush.closing) {
            if (!flush.dirty || flush.running || flush.unsupported) {
                flush.wanted.wait(lock);
                continue;
            }
            flush.group(lock);
        }
    });
}

DiskFlush::~DiskFlush() {
    bool busy = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->closing = true;
        busy = state_->running;
        if (busy)
            state_->observer = nullptr;
    }
    state_->wanted.notify_all();
    if (thread_.joinable()) {
        if (busy)
            thread_.detach(); // it ends with its syncfs, holding what it needs
        else
            thread_.join();
    }
}

std::uint64_t DiskFlush::written(int fd) {
    State& s = *state_;
    if (s.observer)
        s.observer->written(fd);
    // Its writing is left to the flush thread's syncfs: started here (sync_file_range), it would allocate
    // and queue the blocks on the writer's own thread, which is the extraction itself on one thread.
    const std::lock_guard lock(s.mutex);
    s.dirty = true;
    s.wanted.notify_one();
    return s.started;
}

void DiskFlush::linking(int fd, int folderFd) {
    if (state_->observer)
        state_->observer->linking(fd);
    named(folderFd);
}

void DiskFlush::folderMade(int parentFd) {
    named(parentFd);
}

void DiskFlush::named(int folderFd) {
    State& s = *state_;
    if (!s.enabled)
        return;
    struct stat st {};
    const bool known = folderFd >= 0 && fstat(folderFd, &st) == 0;
    if (known && st.st_dev != s.device)
        return; // another file system: its names are flushed as they are given
    const FileId id = known ? FileId::of(st) : FileId{};
    const std::lock_guard lock(s.mutex);
    if (s.unsupported)
        return;
    if (known)
        for (auto folder = s.named.rbegin(); folder != s.named.rend(); ++folder)
            if (folder->id == id) {
                folder->since = s.started;
                return;
            }
    const int copy = known && s.named.size() < kMaxNamedFolders ? fcntl(folderFd, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) {
        s.tooMany = true;
        s.tooManySince = s.started;
        return;
    }
    s.named.push_back({id, UniqueFd(copy), s.started});
}

int DiskFlush::cover(std::uint64_t mark, int fd) {
    State& s = *state_;
    if (!s.enabled)
        return 0;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.unsupported)
            return 0;
        if (s.finished > mark) {
            if (s.lastFailed <= mark)
                return 0;
            // A group flush failed since: this file's own flush tells whether its data are the ones lost.
            lock.unlock();
            return s.fileFlush(fd, fdatasync, DiskObserver::Flush::File);
        }
        if (s.stopped())
            return ECANCELED;
        if (thread_.joinable()) {
            // The flush thread runs it (the file was written since the last flush began, so one is due),
            // and waiting for it can be broken off.
            s.wanted.notify_one();
            s.done.wait_for(lock, kStopPoll);
            continue;
        }
        if (s.running) {
            s.done.wait(lock);
            continue;
        }
        s.group(lock);
    }
}

bool DiskFlush::covered(std::uint64_t mark) {
    State& s = *state_;
    if (!s.enabled)
        return true;
    const std::lock_guard lock(s.mutex);
    return s.unsupported || (s.finished > mark && s.lastFailed <= mark);
}

int DiskFlush::coverAlone(int fd) {
    return state_->enabled ? state_->fileFlush(fd, fdatasync, DiskObserver::Flush::File) : 0;
}

int DiskFlush::nameAlone(int folderFd) {
    return state_->enabled ? state_->fileFlush(folderFd, fsync, DiskObserver::Flush::Folder) : 0;
}

int DiskFlush::flushAll() {
    State& s = *state_;
    if (!s.enabled)
        return 0;
    std::unique_lock lock(s.mutex);
    // More folders than kept: the flush under way may cover them, else one more.
    if (s.tooMany)
        while (s.running)
            s.done.wait(lock);
    if (s.unsupported)
        return 0;
    if (s.tooMany)
        return s.group(lock);
    std::vector<State::Named> folders = std::move(s.named);
    s.named.clear();
    lock.unlock();
    int first = 0;
    for (const State::Named& folder : folders)
        if (const int error = s.fileFlush(folder.fd.get(), fsync, DiskObserver::Flush::Folder);
            error != 0 && first == 0)
            first = error;
    return first;
}

} // namespace quillmere
