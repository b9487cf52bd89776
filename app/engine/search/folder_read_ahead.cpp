#include "folder_read_ahead.h"

#include "read_ahead_policy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace quillmere {

// Holds its descriptor's place in the budget, taken before the descriptor was opened.
struct FolderReadAhead::Parent {
    Parent(int descriptor, FolderReadAhead& owner) : fd(descriptor), ahead(owner) {}
    ~Parent() { ahead.closeHeld(fd); }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    int fd;
    FolderReadAhead& ahead;
    Key key;
    std::string path;
    std::vector<std::string> names;
    std::uint32_t next = 0; // the next subfolder to read
};

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

bool lackOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// Times the calling thread has slept of its own accord (waiting for the file system, among others).
long sleepsSoFar() {
    struct rusage usage {};
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// key + [next] compared with other in the walk's order: negative, zero or positive.
int compareNext(const FolderReadAhead::Key& key, std::uint32_t next, const FolderReadAhead::Key& other) {
    const std::size_t length = key.size() + 1;
    for (std::size_t i = 0; i < std::min(length, other.size()); ++i) {
        const std::uint32_t a = i < key.size() ? key[i] : next;
        if (a != other[i])
            return a < other[i] ? -1 : 1;
    }
    return length == other.size() ? 0 : length < other.size() ? -1 : 1;
}

bool isPrefix(const FolderReadAhead::Key& prefix, const FolderReadAhead::Key& key) {
    return prefix.size() < key.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

} // namespace

bool FolderReadAhead::ByNext::operator()(const std::shared_ptr<Parent>& a,
                                         const std::shared_ptr<Parent>& b) const {
    // a->key + [a->next] < b->key + [b->next], element by element.
    const std::size_t n = std::min(a->key.size(), b->key.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = i < a->key.size() ? a->key[i] : a->next;
        const std::uint32_t y = i < b->key.size() ? b->key[i] : b->next;
        if (x != y)
            return x < y;
        if (i == a->key.size() || i == b->key.size())
            return a->key.size() < b->key.size(); // equal so far and one ended: the shorter first
    }
    return false;
}

FolderReadAhead::FolderReadAhead(unsigned threads, std::size_t maxHeld, Opener open, PseudoCheck pseudo,
                                 const std::atomic<bool>* stop)
    : maxHeld_(maxHeld), open_(std::move(open)), pseudo_(std::move(pseudo)), stop_(stop) {
    for (unsigned i = 0; i < threads; ++i)
        workers_.emplace_back([this] { work(); });
}

FolderReadAhead::~FolderReadAhead() {
    {
        const std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    work_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
    parents_.clear();
}

bool FolderReadAhead::takeDescriptor() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
        if (held >= maxHeld_)
            return false;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return true;
}

void FolderReadAhead::giveDescriptor() {
    held_.fetch_sub(1, std::memory_order_relaxed);
}

void FolderReadAhead::closeHeld(int fd) {
    close(fd);
    giveDescriptor();
}

bool FolderReadAhead::stopping() const {
    return shutdown_ || (stop_ && stop_->load(std::memory_order_relaxed));
}

std::shared_ptr<FolderReadAhead::Parent> FolderReadAhead::makeParent(int fd, Key key, std::string path,
                                                                     std::vector<std::string> names,
                                                                     std::uint32_t next) {
    auto parent = std::make_shared<Parent>(fd, *this);
    parent->key = std::move(key);
    parent->path = std::move(path);
    parent->names = std::move(names);
    parent->next = next;
    return parent;
}

void FolderReadAhead::addParent(std::shared_ptr<Parent> parent) {
    parents_.insert(std::move(parent));
    if (idle_ > 0)
        work_.notify_one();
}

void FolderReadAhead::entered(int fd, const Key& key, const std::string& path,
                              const std::vector<std::string>& folders) {
    if (folders.empty() || key.size() >= kMaxDepth || !takeDescriptor())
        return;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        giveDescriptor();
        return; // the walk reads these itself
    }
    std::shared_ptr<Parent> parent = makeParent(copy, key, path, folders, 0);
    const std::lock_guard lock(mutex_);
    addParent(std::move(parent));
}

void FolderReadAhead::readChunk(const std::shared_ptr<Parent>& parent, const Key& key,
                                const std::string& name, Chunk& chunk,
                                std::vector<std::shared_ptr<Parent>>& frontier) {
    struct Level {
        int fd;
        Key key;
        std::string path;
        std::vector<std::string> folders;
        std::uint32_t next = 0;
    };
    std::vector<Level> stack; // each level's descriptor holds its place in the budget
    const Clock::time_point until = Clock::now() + read_ahead::kChunkTime;
    // Reads one folder into the chunk; a folder whose subfolders are to be read stays open on the stack.
    // False when there was no descriptor for it (the budget is spent, or the process has none left): then
    // there is no reading of it at all, and the walk reads it itself.
    const auto read = [&](int atFd, const std::string& atPath, Key folderKey, const std::string& folderName) {
        if (!takeDescriptor())
            return false;
        Reading& reading = chunk.readings.emplace_back();
        reading.key = std::move(folderKey);
        reading.name = folderName;
        std::string path = joinPath(atPath, folderName);
        int fd = -1;
        try {
            fd = open_(atFd, folderName.c_str(), path, false);
        } catch (...) {
            giveDescriptor();
            reading.threw = true;
            return true;
        }
        AheadFolder& folder = reading.folder;
        if (fd < 0) {
            giveDescriptor();
            if (lackOfDescriptors(-fd)) {
                chunk.readings.pop_back();
                return false;
            }
            folder.openError = -fd;
            folder.path = std::move(path);
            return true;
        }
        if (fstat(fd, &folder.st) != 0) {
            folder.statError = errno;
        } else {
            folder.pseudo = pseudo_(fd, folder.st.st_dev);
            folder.readError = readFolder(fd, {}, folder.listing);
        }
        if (folder.statError == 0 && folder.readError == 0) {
            folder.archives.reserve(folder.listing.files.size());
            for (const std::string& file : folder.listing.files)
                folder.archives.push_back(joinPath(path, file));
            folder.listing.files = {};
        }
        if (folder.statError != 0 || folder.readError != 0 || folder.pseudo ||
            folder.listing.folders.empty() || reading.key.size() >= kMaxDepth) {
            folder.path = std::move(path);
            closeHeld(fd);
            return true;
        }
        folder.path = path;
        folder.childrenQueued = true;
        stack.push_back({fd, reading.key, std::move(path), folder.listing.folders});
        return true;
    };
    if (!read(parent->fd, parent->path, key, name))
        return;
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.folders.size()) {
            closeHeld(top.fd);
            stack.pop_back();
            continue;
        }
        if (chunk.readings.size() >= kChunk || stopping() || Clock::now() >= until)
            break;
        Key childKey = top.key;
        childKey.push_back(top.next);
        const std::string childName = top.folders[top.next++];
        if (!read(top.fd, top.path, std::move(childKey), childName)) {
            --top.next; // the chunk ends before it: handed on with the rest below
            break;
        }
    }
    // What the chunk did not reach is left to other threads (each level keeps its place in the budget);
    // the walk reads the rest itself.
    for (Level& level : stack) {
        if (level.next < level.folders.size() && !stopping())
            frontier.push_back(makeParent(level.fd, std::move(level.key), std::move(level.path),
                                          std::move(level.folders), level.next));
        else
            closeHeld(level.fd);
    }
}

bool FolderReadAhead::tooFarAhead() const {
    const std::size_t ahead = ahead_.load();
    if (ahead < kMaxAhead / 2)
        return false;
    // Past half the bound, a folder that comes before readings already made is still read: the walk
    // will need it first, and would otherwise read it (and then all below it) itself.
    return ahead >= kMaxAhead || parents_.empty() ||
           compareNext((*parents_.begin())->key, (*parents_.begin())->next, farthest_) > 0;
}

void FolderReadAhead::work() {
    std::unique_lock lock(mutex_);
    while (!shutdown_) {
        if (!spentChunks_.empty() || !spentNames_.empty()) {
            std::vector<std::vector<Reading>> chunks = std::move(spentChunks_);
            std::vector<std::vector<std::string>> names = std::move(spentNames_);
            spentChunks_.clear();
            spentNames_.clear();
            lock.unlock();
            chunks.clear();
            names.clear();
            lock.lock();
            continue;
        }
        // With the budget spent, nothing can be read until the walk passes a held folder.
        bool full = tooFarAhead();
        if (full) {
            // Said before looking again, so that the walk, which frees room without the lock, either
            // sees it and wakes this thread or has freed the room already.
            roomWanted_.store(true);
            full = tooFarAhead();
        }
        if (stopping() || parents_.empty() || full || held_.load(std::memory_order_relaxed) >= maxHeld_) {
            ++idle_;
            work_.wait_for(lock, kPoll);
            --idle_;
            continue;
        }
        readNext(lock);
    }
}

// Under the lock, which it lets go meanwhile: reads the chunk at the nearest parent's next subfolder.
void FolderReadAhead::readNext(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Parent> parent = *parents_.begin();
    parents_.erase(parents_.begin());
    Key key = parent->key;
    key.push_back(parent->next);
    const std::string name = parent->names[parent->next++];
    if (parent->next < parent->names.size())
        parents_.insert(parent);
    chunks_[key];
    if (!parents_.empty() && idle_ > 0)
        work_.notify_one(); // more to read: the next idle thread looks
    lock.unlock();

    Chunk chunk;
    std::vector<std::shared_ptr<Parent>> frontier;
    const read_ahead::ReadTally tally = readChunkTallied(parent, key, name, chunk, frontier);
    parent.reset(); // its descriptor may close now

    lock.lock();
    grow(tally);
    for (std::shared_ptr<Parent>& next : frontier)
        addParent(std::move(next));
    const auto it = chunks_.find(key);
    if (it->second.abandoned) {
        chunks_.erase(it);
    } else {
        ahead_.fetch_add(chunk.readings.size());
        if (farthest_ < key)
            farthest_ = key;
        it->second.readings = std::move(chunk.readings);
        it->second.done = true;
        if (walkWaiting_)
            done_.notify_all();
    }
}

AheadFolder* FolderReadAhead::take(const Key& key, const std::string& name) {
    // Mostly the next reading of the chunk at hand, or the first of one taken over already: no lock.
    while (position_ < current_.size() && current_[position_].key < key)
        ++position_;
    if (position_ == current_.size() || current_[position_].key != key) {
        if (!takeReady(key)) {
            std::unique_lock lock(mutex_);
            handOverSpent();
            // Folders the walk has gone past, or is reading itself, are no longer read.
            while (!parents_.empty()) {
                const std::shared_ptr<Parent> parent = *parents_.begin();
                // The folder itself, not yet read: see below.
                if (compareNext(parent->key, parent->next, key) >= 0)
                    break;
                parents_.erase(parents_.begin());
                if (isPrefix(parent->key, key)) {
                    parent->next = key[parent->key.size()] + 1;
                    if (parent->next < parent->names.size())
                        parents_.insert(parent);
                }
            }
            // Every chunk done is taken over at once, so that the lock is seldom needed.
            for (auto it = chunks_.begin(); it != chunks_.end();) {
                if (it->second.done) {
                    ready_.emplace(it->first, std::move(it->second.readings));
                    it = chunks_.erase(it);
                } else {
                    if (it->first < key)
                        it->second.abandoned = true;
                    ++it;
                }
            }
            const auto chunk = chunks_.find(key);
            if (chunk != chunks_.end()) {
                while (!chunk->second.done) {
                    if (stopping())
                        return nullptr;
                    // Waiting while every thread is busy, the walk reads what it will need next, as they
                    // do (an idle thread was woken for it already).
                    if (idle_ == 0 && !parents_.empty() && !tooFarAhead() &&
                        held_.load(std::memory_order_relaxed) < maxHeld_) {
                        readNext(lock);
                        continue;
                    }
                    walkWaiting_ = true;
                    done_.wait_for(lock, kPoll);
                    walkWaiting_ = false;
                }
                ready_.emplace(chunk->first, std::move(chunk->second.readings));
                chunks_.erase(chunk);
            } else if (!parents_.empty() &&
                       compareNext((*parents_.begin())->key, (*parents_.begin())->next, key) == 0) {
                const std::shared_ptr<Parent> parent = *parents_.begin();
                parents_.erase(parents_.begin());
                const bool same = parent->names[parent->next] == name;
                ++parent->next;
                if (parent->next < parent->names.size())
                    parents_.insert(parent);
                // No thread has come this far yet: the walk reads the chunk itself, the same way, so
                // that the threads go on below it (reading one folder at a time, it would stay ahead of
                // them and read the whole subtree alone).
                if (same && !stopping()) {
                    lock.unlock();
                    Chunk inline_;
                    std::vector<std::shared_ptr<Parent>> frontier;
                    const read_ahead::ReadTally tally =
                        readChunkTallied(parent, key, name, inline_, frontier);
                    ahead_.fetch_add(inline_.readings.size());
                    lock.lock();
                    grow(tally);
                    for (std::shared_ptr<Parent>& next : frontier)
                        addParent(std::move(next));
                    ready_.emplace(key, std::move(inline_.readings));
                }
            }
            lock.unlock();
            if (!takeReady(key))
                return nullptr;
        }
        if (current_.empty() || current_[0].key != key)
            return nullptr;
    }
    Reading& reading = current_[position_++];
    if (reading.threw || reading.name != name)
        return nullptr;
    return &reading.folder;
}

read_ahead::ReadTally FolderReadAhead::readChunkTallied(const std::shared_ptr<Parent>& parent, const Key& key,
                                                        const std::string& name, Chunk& chunk,
                                                        std::vector<std::shared_ptr<Parent>>& frontier) {
    const Clock::time_point start = Clock::now();
    const long sleeps = sleepsSoFar();
    readChunk(parent, key, name, chunk, frontier);
    return {chunk.readings.size(), sleepsSoFar() - sleeps,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)};
}

void FolderReadAhead::grow(const read_ahead::ReadTally& chunk) {
    tally_.folders += chunk.folders;
    tally_.sleeps += chunk.sleeps;
    tally_.time += chunk.time;
    if (tally_.folders < read_ahead::kWindow)
        return;
    const unsigned wanted =
        read_ahead::readersWanted(static_cast<unsigned>(workers_.size()), tally_, parents_.size(), maxHeld_);
    tally_ = {};
    try {
        while (workers_.size() < wanted && !shutdown_)
            workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // No more threads to be had: the ones there are go on reading.
    }
}

bool FolderReadAhead::takeReady(const Key& key) {
    // Chunks before key are passed: the walk went beyond them, or reads them itself.
    while (!ready_.empty() && ready_.begin()->first < key) {
        spend(std::move(ready_.begin()->second));
        ready_.erase(ready_.begin());
    }
    if (ready_.empty() || ready_.begin()->first != key)
        return false;
    spend(std::move(current_));
    current_ = std::move(ready_.begin()->second);
    position_ = 0;
    ready_.erase(ready_.begin());
    return true;
}

void FolderReadAhead::spend(std::vector<Reading>&& readings) {
    if (readings.empty())
        return;
    const std::size_t count = readings.size();
    spent_.push_back(std::move(readings));
    // Readings count against the bound until the walk is done with them; the threads that wait for room
    // are woken when it falls below the bound or below half of it (see tooFarAhead).
    const std::size_t left = ahead_.fetch_sub(count) - count;
    const bool room = left < kMaxAhead / 2 || (left < kMaxAhead && left + count >= kMaxAhead);
    if (room && roomWanted_.load()) {
        const std::lock_guard lock(mutex_);
        roomWanted_.store(false);
        handOverSpent();
        work_.notify_all();
    }
}

void FolderReadAhead::handOverSpent() {
    for (std::vector<Reading>& readings : spent_)
        spentChunks_.push_back(std::move(readings));
    spent_.clear();
    for (std::vector<std::string>& names : disposed_)
        spentNames_.push_back(std::move(names));
    disposed_.clear();
}

void FolderReadAhead::dispose(std::vector<std::string>&& names) {
    if (names.capacity() > 0)
        disposed_.push_back(std::move(names));
}

} // namespace quillmere
