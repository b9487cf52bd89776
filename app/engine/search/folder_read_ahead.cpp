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
    // A task takes a whole chunk's items to start: without this, a reader that found the budget full
    // slept until half of it was free again, or until its poll.
    settings.roomItems = FolderReadAhead::kChunk;
    return settings;
}

} // namespace

std::optional<FolderReadAhead::Key> FolderReadAhead::Work::front(const Source& siblings) const {
    if (siblings.next >= siblings.end)
        return std::nullopt;
    const Key& own = siblings.parent->key;
    Key key;
    key.reserve(own.size() + 1);
    key.assign(own.begin(), own.end());
    key.push_back(siblings.next);
    return key;
}

FolderReadAhead::Work::Task FolderReadAhead::Work::pop(Source& siblings) const {
    const std::uint32_t run = owner && owner->pace_.load(std::memory_order_relaxed) == Pace::Quick ? kRun : 1;
    Task task{siblings.parent, siblings.next, siblings.next + std::min(run, siblings.end - siblings.next)};
    siblings.next = task.end;
    return task;
}

void FolderReadAhead::Work::skip(Source& siblings, const Key& key) const noexcept {
    // The subfolders before key: all of them unless key lies below this folder, else those before the
    // one key is in (and that one too when key lies deeper in it: the walk is reading it itself).
    const Key& own = siblings.parent->key;
    const bool below = own.size() < key.size() && std::equal(own.begin(), own.end(), key.begin());
    if (!below) {
        if (own < key)
            siblings.next = siblings.end;
        return;
    }
    const std::uint32_t child = key[own.size()];
    const std::uint32_t first = key.size() == own.size() + 1 ? child : child + 1;
    siblings.next = std::max(siblings.next, std::min(first, siblings.end));
}

FolderReadAhead::Work::Item FolderReadAhead::Work::run(const Key& key, Task& task, Context& context) const {
    // A folder of the chunk whose subfolders are being read: its reading in the chunk (by index, as the
    // chunk grows), and its descriptor, which holds its place in the budget.
    struct Level {
        UniqueFd fd;
        PrefetchBudget::Share place;
        std::size_t reading;
        std::uint32_t next = 0;
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + read_ahead::kChunkTime;
    const long sleeps = sleepsSoFar();
    Item chunk;
    std::vector<Level> stack;
    // Reads one folder into the chunk; a folder whose subfolders are to be read stays open on the stack.
    // False when there was no descriptor for it (the budget is spent, or the process has none left): then
    // there is no reading of it at all, and the walk reads it itself.
    const auto read = [&](int atFd, const std::string& atPath, Key folderKey, const std::string& folderName) {
        std::optional<PrefetchBudget::Share> place = context.budget().tryTake({0, 0, 1});
        if (!place) {
            return false;
        }
        // Both before the chunk grows: they may lie in it.
        std::string path = joinPath(atPath, folderName);
        std::string name = folderName;
        Reading& reading = chunk.emplace_back();
        reading.key = std::move(folderKey);
        reading.name = std::move(name);
        UniqueFd fd;
        try {
            fd = UniqueFd(open(atFd, reading.name.c_str(), path, false));
        } catch (...) {
            reading.threw = true;
            return true;
        }
        AheadFolder& folder = reading.folder;
        folder.path = std::move(path);
        if (!fd) {
            if (lackOfDescriptors(-fd.get())) {
                chunk.pop_back();
                return false;
            }
            folder.openError = -fd.release();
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
                folder.archives.push_back(joinPath(folder.path, file));
            folder.listing.files = {};
        }
        if (folder.statError != 0 || folder.readError != 0 || folder.pseudo ||
            folder.listing.folders.empty() || reading.key.size() >= kMaxDepth)
            return true;
        folder.childrenQueued = true;
        stack.push_back({std::move(fd), std::move(*place), chunk.size() - 1});
        return true;
    };
    // What the chunk did not reach is left to other threads (each level keeps its place in the budget);
    // the walk reads the rest itself. Nothing is offered from a chunk the walk has passed.
    const auto offerRest = [&](std::uint32_t sibling) {
        if (context.abandoned())
            return;
        if (sibling < task.end)
            context.offer(0, Siblings{task.parent, sibling, task.end});
        for (Level& level : stack) {
            const Reading& reading = chunk[level.reading];
            const std::vector<std::string>& names = reading.folder.listing.folders;
            if (level.next < names.size())
                context.offer(
                    0, Siblings{std::make_shared<Parent>(Parent{std::move(level.fd), std::move(level.place),
                                                                reading.key, reading.folder.path, names}),
                                level.next, static_cast<std::uint32_t>(names.size())});
        }
    };
    const Parent& parent = *task.parent;
    std::uint32_t sibling = task.first;
    if (!read(parent.fd.get(), parent.path, key, parent.names[sibling])) {
        offerRest(sibling + 1); // the walk reads the first itself
        task.parent.reset();
        return chunk;
    }
    ++sibling;
    for (;;) {
        if (chunk.size() >= kChunk || context.abandoned() || Clock::now() >= until)
            break;
        if (stack.empty()) {
            if (sibling == task.end)
                break;
            Key siblingKey = parent.key;
            siblingKey.push_back(sibling);
            if (!read(parent.fd.get(), parent.path, std::move(siblingKey), parent.names[sibling]))
                break; // the chunk ends before it: handed on with the rest
            ++sibling;
            continue;
        }
        Level& top = stack.back();
        const std::size_t at = top.reading;
        if (top.next == chunk[at].folder.listing.folders.size()) {
            stack.pop_back();
            continue;
        }
        Key childKey = chunk[at].key;
        childKey.push_back(top.next);
        const std::uint32_t child = top.next++;
        const int fd = top.fd.get();
        if (!read(fd, chunk[at].folder.path, std::move(childKey), chunk[at].folder.listing.folders[child])) {
            --stack.back().next; // the chunk ends before it: handed on with the rest below
            break;
        }
    }
    offerRest(sibling);
    task.parent.reset(); // its descriptor may close now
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
    pace_.store(read_ahead::readsWait(window) ? Pace::Waiting : Pace::Quick, std::memory_order_relaxed);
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
        0, Siblings{std::make_shared<Parent>(Parent{std::move(copy), std::move(*place), key, path, folders}),
                    0, static_cast<std::uint32_t>(folders.size())});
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
    if (position_ < current_.size()) {
        // The next reading was made on another core: what the walk will read of it is fetched now,
        // while it applies its rules to this one.
        const Reading& next = current_[position_];
        __builtin_prefetch(next.key.data());
        __builtin_prefetch(next.folder.path.data());
        __builtin_prefetch(next.folder.listing.folders.data());
    }
    if (reading.threw || reading.name != name)
        return nullptr;
    return &reading.folder;
}

void FolderReadAhead::dispose(std::vector<std::string>&& names) {
    if (names.capacity() > 0)
        prefetch_.discard(Work::Waste{{}, std::move(names)});
}

} // namespace quillmere
