#include "folder_read_ahead.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

struct FolderReadAhead::Parent {
    Parent(int descriptor, std::atomic<std::size_t>& heldCount) : fd(descriptor), held(heldCount) { ++held; }
    ~Parent() {
        close(fd);
        --held;
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    int fd;
    std::atomic<std::size_t>& held;
    Key key;
    std::string path;
    std::vector<std::string> names;
    std::uint32_t next = 0; // the next subfolder to read
};

namespace {

constexpr auto kPoll = std::chrono::milliseconds(100);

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

bool FolderReadAhead::stopping() const {
    return shutdown_ || (stop_ && stop_->load(std::memory_order_relaxed));
}

std::shared_ptr<FolderReadAhead::Parent> FolderReadAhead::makeParent(int fd, Key key, std::string path,
                                                                     std::vector<std::string> names,
                                                                     std::uint32_t next) {
    auto parent = std::make_shared<Parent>(fd, held_);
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
    if (folders.empty() || key.size() >= kMaxDepth || held_ >= maxHeld_)
        return;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return; // the walk reads these itself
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
    std::vector<Level> stack;
    // Reads one folder into the chunk; a folder whose subfolders are to be read stays open on the stack.
    const auto read = [&](int atFd, const std::string& atPath, Key folderKey, const std::string& folderName) {
        Reading& reading = chunk.readings.emplace_back();
        reading.key = std::move(folderKey);
        reading.name = folderName;
        std::string path = joinPath(atPath, folderName);
        int fd = -1;
        try {
            fd = open_(atFd, folderName.c_str(), path, false);
        } catch (...) {
            reading.threw = true;
            return;
        }
        AheadFolder& folder = reading.folder;
        if (fd < 0) {
            folder.openError = -fd;
            return;
        }
        if (fstat(fd, &folder.st) != 0) {
            folder.statError = errno;
        } else {
            folder.pseudo = pseudo_(fd, folder.st.st_dev);
            folder.readError = readFolder(fd, {}, folder.listing);
        }
        if (folder.statError != 0 || folder.readError != 0 || folder.pseudo ||
            folder.listing.folders.empty() || reading.key.size() >= kMaxDepth) {
            close(fd);
            return;
        }
        folder.childrenQueued = true;
        stack.push_back({fd, reading.key, std::move(path), folder.listing.folders});
    };
    read(parent->fd, parent->path, key, name);
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.folders.size()) {
            close(top.fd);
            stack.pop_back();
            continue;
        }
        if (chunk.readings.size() >= kChunk || stopping())
            break;
        Key childKey = top.key;
        childKey.push_back(top.next);
        const std::string childName = top.folders[top.next++];
        read(top.fd, top.path, std::move(childKey), childName);
    }
    // What the chunk did not reach is left to other threads, while descriptors allow; the walk reads the
    // rest itself.
    for (Level& level : stack) {
        if (level.next < level.folders.size() && held_ < maxHeld_ && !stopping())
            frontier.push_back(makeParent(level.fd, std::move(level.key), std::move(level.path),
                                          std::move(level.folders), level.next));
        else
            close(level.fd);
    }
}

void FolderReadAhead::work() {
    std::unique_lock lock(mutex_);
    while (!shutdown_) {
        if (stopping() || parents_.empty() || ahead_ >= kMaxAhead) {
            ++idle_;
            work_.wait_for(lock, kPoll);
            --idle_;
            continue;
        }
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
        readChunk(parent, key, name, chunk, frontier);
        parent.reset(); // its descriptor may close now

        lock.lock();
        for (std::shared_ptr<Parent>& next : frontier)
            addParent(std::move(next));
        const auto it = chunks_.find(key);
        if (it->second.abandoned) {
            chunks_.erase(it);
        } else {
            it->second.readings = std::move(chunk.readings);
            it->second.done = true;
            ahead_ += it->second.readings.size();
            if (walkWaiting_)
                done_.notify_all();
        }
    }
}

std::optional<AheadFolder> FolderReadAhead::take(const Key& key, const std::string& name) {
    // Mostly the next reading of the chunk at hand: no lock.
    while (position_ < current_.size() && current_[position_].key < key)
        ++position_;
    if (position_ == current_.size() || current_[position_].key != key) {
        std::unique_lock lock(mutex_);
        // Folders the walk has gone past, or is reading itself, are no longer read.
        while (!parents_.empty()) {
            const std::shared_ptr<Parent> parent = *parents_.begin();
            if (compareNext(parent->key, parent->next, key) > 0)
                break;
            parents_.erase(parents_.begin());
            if (isPrefix(parent->key, key)) {
                parent->next = key[parent->key.size()] + 1;
                if (parent->next < parent->names.size())
                    parents_.insert(parent);
            }
        }
        for (auto it = chunks_.begin(); it != chunks_.end() && it->first < key;) {
            if (it->second.done) {
                ahead_ -= it->second.readings.size();
                it = chunks_.erase(it);
            } else {
                it->second.abandoned = true;
                ++it;
            }
        }
        auto chunk = chunks_.find(key);
        if (chunk == chunks_.end())
            return std::nullopt;
        while (!chunk->second.done) {
            if (stopping())
                return std::nullopt;
            walkWaiting_ = true;
            done_.wait_for(lock, kPoll);
            walkWaiting_ = false;
            chunk = chunks_.find(key);
        }
        current_ = std::move(chunk->second.readings);
        position_ = 0;
        ahead_ -= current_.size();
        chunks_.erase(chunk);
        if (idle_ > 0)
            work_.notify_one();
        if (current_.empty() || current_[0].key != key)
            return std::nullopt;
    }
    Reading& reading = current_[position_++];
    if (reading.threw || reading.name != name)
        return std::nullopt;
    return std::move(reading.folder);
}

} // namespace quillmere
