#include "folder_read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace quillmere {
namespace {

bool lackOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// Times the calling thread has slept of its own accord (waiting for the file system, among others).
long sleepsSoFar() {
    struct rusage usage {};
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

OrderedPrefetch<FolderReadAhead::Work>::Settings settingsFor(unsigned threads, std::size_t maxHeld) {
    OrderedPrefetch<FolderReadAhead::Work>::Settings settings;
    settings.threads = threads;
    settings.limit = {FolderReadAhead::kMaxAhead, ~std::uint64_t{0}, maxHeld};
    settings.gapsFirstPastHalf = true;
    return settings;
}

} // namespace

std::optional<FolderReadAhead::Key> FolderReadAhead::Work::front(const Source& parent) const {
    if (parent->next >= parent->names.size())
        return std::nullopt;
    Key key;
    key.reserve(parent->key.size() + 1);
    key.assign(parent->key.begin(), parent->key.end());
    key.push_back(parent->next);
    return key;
}

FolderReadAhead::Work::Task FolderReadAhead::Work::pop(Source& parent) const {
    Task task{parent, parent->names[parent->next]};
    ++parent->next;
    return task;
}

void FolderReadAhead::Work::skip(Source& parent, const Key& key) const noexcept {
    // The subfolders before key: all of them unless key lies below this folder, else those before the
    // one key is in (and that one too when key lies deeper in it: the walk is reading it itself).
    const Key& own = parent->key;
    const bool below = own.size() < key.size() && std::equal(own.begin(), own.end(), key.begin());
    if (!below) {
        if (own < key)
            parent->next = static_cast<std::uint32_t>(parent->names.size());
        return;
    }
    const std::uint32_t child = key[own.size()];
    const std::uint32_t first = key.size() == own.size() + 1 ? child : child + 1;
    parent->next = std::max(parent->next,
                            std::min<std::uint32_t>(first, static_cast<std::uint32_t>(parent->names.size())));
}

FolderReadAhead::Work::Item FolderReadAhead::Work::run(const Key& key, Task& task, Context& context) const {
    struct Level {
        UniqueFd fd;
        PrefetchBudget::Share place;
        Key key;
        std::string path;
        std::vector<std::string> folders;
        std::uint32_t next = 0;
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + read_ahead::kChunkTime;
    const long sleeps = sleepsSoFar();
    Item chunk;
    std::vector<Level> stack; // each level's descriptor holds its place in the budget
    // Reads one folder into the chunk; a folder whose subfolders are to be read stays open on the stack.
    // False when there was no descriptor for it (the budget is spent, or the process has none left): then
    // there is no reading of it at all, and the walk reads it itself.
    const auto read = [&](int atFd, const std::string& atPath, Key folderKey, const std::string& folderName) {
        std::optional<PrefetchBudget::Share> place = context.budget().tryTake({0, 0, 1});
        if (!place)
            return false;
        Reading& reading = chunk.emplace_back();
        reading.key = std::move(folderKey);
        reading.name = folderName;
        std::string path = joinPath(atPath, folderName);
        UniqueFd fd;
        try {
            fd = UniqueFd(open(atFd, folderName.c_str(), path, false));
        } catch (...) {
            reading.threw = true;
            return true;
        }
        AheadFolder& folder = reading.folder;
        if (!fd) {
            if (lackOfDescriptors(-fd.get())) {
                chunk.pop_back();
                return false;
            }
            folder.openError = -fd.release();
            folder.path = std::move(path);
            return true;
        }
        folder.statError = folderId(fd.get(), folder.id);
        if (folder.statError == 0) {
            folder.pseudo = pseudo(fd.get(), folder.id.device);
            folder.readError = readFolder(fd.get(), {}, folder.listing);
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
            return true;
        }
        folder.path = path;
        folder.childrenQueued = true;
        stack.push_back(
            {std::move(fd), std::move(*place), reading.key, std::move(path), folder.listing.folders});
        return true;
    };
    const bool first = read(task.parent->fd.get(), task.parent->path, key, task.name);
    task.parent.reset(); // its descriptor may close now
    if (!first)
        return chunk;
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.folders.size()) {
            stack.pop_back();
            continue;
        }
        if (chunk.size() >= kChunk || context.abandoned() || Clock::now() >= until)
            break;
        Key childKey = top.key;
        childKey.push_back(top.next);
        const std::string childName = top.folders[top.next++];
        if (!read(top.fd.get(), top.path, std::move(childKey), childName)) {
            --top.next; // the chunk ends before it: handed on with the rest below
            break;
        }
    }
    // What the chunk did not reach is left to other threads (each level keeps its place in the budget);
    // the walk reads the rest itself. Nothing is offered from a chunk the walk has passed.
    if (!context.abandoned())
        for (Level& level : stack)
            if (level.next < level.folders.size())
                context.offer(0, std::make_shared<Parent>(Parent{std::move(level.fd), std::move(level.place),
                                                                 std::move(level.key), std::move(level.path),
                                                                 std::move(level.folders), level.next}));
    if (owner)
        owner->grow({chunk.size(), sleepsSoFar() - sleeps,
                     std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)});
    return chunk;
}

void FolderReadAhead::grow(const read_ahead::ReadTally& chunk) {
    read_ahead::ReadTally window;
    {
        const std::lock_guard lock(tallyMutex_);
        tally_.folders += chunk.folders;
        tally_.sleeps += chunk.sleeps;
        tally_.time += chunk.time;
        if (tally_.folders < read_ahead::kWindow)
            return;
        window = std::exchange(tally_, {});
    }
    const unsigned readers = prefetch_.threads();
    const unsigned wanted = read_ahead::readersWanted(readers, window, prefetch_.pending(0), maxHeld_);
    if (wanted > readers)
        prefetch_.grow(wanted);
}

FolderReadAhead::FolderReadAhead(unsigned threads, std::size_t maxHeld, Opener open, PseudoCheck pseudo,
                                 const std::atomic<bool>* stop)
    : work_{std::move(open), std::move(pseudo), this}, maxHeld_(maxHeld),
      prefetch_(work_, settingsFor(threads, maxHeld), stop) {}

FolderReadAhead::~FolderReadAhead() {
    retire();
}

void FolderReadAhead::entered(int fd, const Key& key, const std::string& path,
                              const std::vector<std::string>& folders) {
    if (folders.empty() || key.size() >= kMaxDepth)
        return;
    std::optional<PrefetchBudget::Share> place = prefetch_.budget().tryTake({0, 0, 1});
    if (!place)
        return;
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return; // the walk reads these itself
    prefetch_.offer(
        0, std::make_shared<Parent>(Parent{std::move(copy), std::move(*place), key, path, folders, 0}));
}

void FolderReadAhead::retire() {
    currentShare_.reset();
    if (current_.capacity() > 0)
        prefetch_.discard(Work::Waste{std::move(current_), {}});
    current_ = {};
    position_ = 0;
}

AheadFolder* FolderReadAhead::take(const Key& key, const std::string& name) {
    // Mostly the next reading of the chunk at hand: no lock.
    while (position_ < current_.size() && current_[position_].key < key)
        ++position_;
    if (position_ == current_.size() || current_[position_].key != key) {
        OrderedPrefetch<Work>::TakeOptions options;
        options.runHere = true; // no thread has come this far: the walk reads the chunk itself, the
                                // same way, so that the threads go on below it
        options.help = true;
        OrderedPrefetch<Work>::Taken taken = prefetch_.take(key, options);
        retire();
        if (!taken)
            return nullptr; // failed or never read: the walk reads it itself
        current_ = std::move(*taken.item);
        currentShare_ = std::move(taken.share);
        if (current_.empty() || current_[0].key != key)
            return nullptr;
    }
    Reading& reading = current_[position_++];
    if (reading.threw || reading.name != name)
        return nullptr;
    return &reading.folder;
}

void FolderReadAhead::dispose(std::vector<std::string>&& names) {
    if (names.capacity() > 0)
        prefetch_.discard(Work::Waste{{}, std::move(names)});
}

} // namespace quillmere
