// The archive search: a depth-first, pre-order walk with an explicit stack.
//
// Each folder is opened relative to its parent's descriptor (no path is resolved twice) and read once;
// only its archive names and subfolder names are kept, so memory grows with the folders and archives, not
// with the files seen or the depth. Folders are identified by device and inode to avoid visiting one
// twice. A bounded number of the current chain's folders are held open; a closed one is reopened from its
// deepest held ancestor, checking that it is still the same folder.
#include "archive_search.h"

#include "folder_listing.h"
#include "folder_read_ahead.h"
#include "pseudo_file_systems.h"
#include "system/file_id.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillmere {
namespace {

// Magic numbers of the same, for a mount that the mount table does not show.
const std::unordered_set<long> kPseudoMagic = {0x9fa0,     0x62656572, 0x1cd1,     0x27e0eb,   0x63677270,
                                               0x73636673, 0x64626720, 0x74726163, 0xcafe4a11, 0x6165676C,
                                               0x62656570, 0x65735543, 0x19800202, 0x958458f6, 0x42494e4d,
                                               0x0187,     0xde5e81e4};

// Device number -> file system type, from the mount table. devtmpfs reports tmpfs's magic number, so
// the type name is the reliable source.
std::unordered_map<dev_t, std::string> readMountTypes() {
    std::unordered_map<dev_t, std::string> types;
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return types;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, table) > 0) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%*s %*s %u:%u", &major, &minor) != 2)
            continue;
        const char* separator = std::strstr(line, " - ");
        if (!separator)
            continue;
        char type[64] = {};
        if (std::sscanf(separator + 3, "%63s", type) == 1)
            types.emplace(makedev(major, minor), type);
    }
    std::free(line);
    std::fclose(table);
    return types;
}

// The folders visited, by device and inode: open addressing, as the walk asks it once per folder.
class VisitedFolders {
  public:
    VisitedFolders() : slots_(1024) {}

    // Brings the folder's slot into the cache for an insert soon: the table is larger than the caches,
    // and the walk, the one thread everything waits for, would otherwise wait for it on every folder.
    void prefetch(FileId id) const { __builtin_prefetch(&slots_[hash(id) & (slots_.size() - 1)]); }

    // False when the folder was there already.
    bool insert(FileId id) {
        if ((used_ + 1) * 4 > slots_.size() * 3)
            grow();
        return place(id);
    }

  private:
    struct Slot {
        FileId id;
        bool used = false;
    };

    static std::size_t hash(FileId id) {
        std::uint64_t h = static_cast<std::uint64_t>(id.inode) * 0x9e3779b97f4a7c15ULL;
        h ^= static_cast<std::uint64_t>(id.device) + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    bool place(FileId id) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(id) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (!slot.used) {
                slot = {id, true};
                ++used_;
                return true;
            }
            if (slot.id == id)
                return false;
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        used_ = 0;
        for (const Slot& slot : old)
            if (slot.used)
                place(slot.id);
    }

    std::vector<Slot> slots_; // a power of two, at most three quarters used
    std::size_t used_ = 0;
};

struct Level {
    int fd; // -1 while closed: reopened from a held ancestor when needed again
    FileId id;
    std::string name;       // the start folder's path at the root, else the folder's own name
    std::size_t pathLength; // of the folder's full path, a prefix of the walk's current path
    std::vector<std::string> folders;
    std::size_t next = 0;
};

bool lackOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

int openReal(int atFd, const char* name, const std::string&, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = openat(atFd, name, flags);
    return fd >= 0 ? fd : -errno;
}

// At most this many folders of the current chain stay open; deeper trees are reached again from the
// deepest one held, so no depth can exhaust the process's descriptors.
constexpr std::size_t kMaxHeldFolders = 64;

// Descriptors the read-ahead may hold in all (its threads' chunks included): half of what the process's
// limit leaves beside the walk's own and a reserve for the rest of the program; none (no read-ahead) when
// that is too little.
std::size_t readAheadDescriptors(unsigned threads) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const auto soft = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    const long long spare = (soft - static_cast<long long>(kMaxHeldFolders) - threads - 64) / 2;
    return spare < 4 ? 0 : static_cast<std::size_t>(std::min(spare, 256LL));
}

class Walk {
  public:
    Walk(const SearchCallbacks& callbacks, const std::atomic<bool>* stop)
        : callbacks_(callbacks), stop_(stop),
          open_(callbacks.openFolder ? callbacks.openFolder : FolderOpener(openReal)),
          mountTypes_(readMountTypes()) {
        // The reading threads open, list and sort the folders and build the archives' paths; the walk
        // only takes their readings in order, so one reading thread beside it already halves its work.
        if (callbacks.threads >= 2)
            if (const std::size_t descriptors = readAheadDescriptors(callbacks.threads); descriptors > 0)
                ahead_ = std::make_unique<FolderReadAhead>(
                    callbacks.threads - 1, descriptors, open_,
                    [this](int fd, dev_t device) { return isPseudo(fd, device); }, stop);
    }

    ~Walk() {
        for (Level& level : stack_)
            closeLevel(level);
    }

    SearchSummary run(const std::string& start) {
        const int fd = open_(AT_FDCWD, start.c_str(), start, true);
        if (fd < 0)
            throw FolderReadError(start, -fd);
        FileId id;
        if (const int error = folderId(fd, id); error != 0) {
            close(fd);
            throw FolderReadError(start, error);
        }
        visited_.insert(id);
        FolderListing listing;
        if (const int error = readFolder(fd, {}, listing); error != 0) {
            close(fd);
            throw FolderReadError(start, error);
        }
        path_ = start;
        std::vector<std::string> found;
        for (const std::string& file : listing.files)
            found.push_back(joinPath(path_, file));
        enter(fd, id, start, std::move(found), std::move(listing.folders), std::nullopt, false);

        while (!stack_.empty()) {
            if (stop_ && stop_->load(std::memory_order_relaxed)) {
                summary_.stopped = true;
                break;
            }
            Level& top = stack_.back();
            if (top.next == top.folders.size()) {
                closeLevel(top);
                leaveTop();
                continue;
            }
            path_.resize(top.pathLength);
            visitChild(std::move(top.folders[top.next++]));
        }
        return std::move(summary_);
    }

  private:
    // Drops the top level; what a reading thread allocated goes back to one to be freed.
    void leaveTop() {
        Level& top = stack_.back();
        if (ahead_) {
            top.folders.push_back(std::move(top.name));
            ahead_->dispose(std::move(top.folders));
        }
        stack_.pop_back();
        if (!key_.empty())
            key_.pop_back();
    }

    void closeLevel(Level& level) {
        if (level.fd >= 0) {
            close(level.fd);
            --held_;
        }
        level.fd = -1;
    }

    // The open descriptor of the top level, reopened from its deepest held ancestor where it was closed.
    // False when a folder on the way was replaced (another device or inode) or has gone.
    bool reopenTop() {
        std::size_t from = stack_.size() - 1;
        while (stack_[from].fd < 0)
            --from; // the root is always held
        for (std::size_t i = from + 1; i < stack_.size(); ++i) {
            Level& level = stack_[i];
            const std::string path = path_.substr(0, level.pathLength);
            int fd = open_(stack_[i - 1].fd, level.name.c_str(), path, false);
            if (fd < 0 && lackOfDescriptors(-fd)) {
                closeAncestorsBelow(i - 1);
                fd = open_(stack_[i - 1].fd, level.name.c_str(), path, false);
            }
            FileId id;
            const bool same = fd >= 0 && folderId(fd, id) == 0 && id == level.id;
            // On the way down only the last stretch stays open (the next folders to need it); the rest
            // were only stepping stones.
            if (i - 1 > from && (stack_[i - 1].next == stack_[i - 1].folders.size() ||
                                 stack_.size() - i > kMaxHeldFolders / 2))
                closeLevel(stack_[i - 1]);
            if (!same) {
                if (fd >= 0)
                    close(fd);
                else if (-fd != ELOOP && -fd != ENOTDIR && -fd != ENOENT)
                    summary_.skipped.push_back({path, -fd}); // still there, but it cannot be read again
                level.folders.clear(); // not entered again: it is no longer the folder we listed
                level.next = 0;
                return false;
            }
            level.fd = fd;
            ++held_;
        }
        limitHeld();
        return true;
    }

    void visitChild(std::string name) {
        const auto index = static_cast<std::uint32_t>(stack_.back().next - 1);
        if (ahead_ && key_.size() < FolderReadAhead::kMaxDepth) {
            childKey_.assign(key_.begin(), key_.end());
            childKey_.push_back(index);
            // A reading that failed for lack of descriptors is no reading: the walk reads it itself.
            AheadFolder* folder = ahead_->take(childKey_, name);
            if (folder && !lackOfDescriptors(folder->openError)) {
                visitRead(std::move(name), index, *folder);
                return;
            }
        }
        if (stack_.back().fd < 0 && !reopenTop())
            return;
        const Level& parent = stack_.back();
        std::string path = joinPath(path_, name);
        int fd = open_(parent.fd, name.c_str(), path, false);
        // Descriptors ran short (something else holds them): the chain's held folders can be reopened
        // later, so they make room, and the folder is tried once more before it is given up.
        if (fd < 0 && lackOfDescriptors(-fd)) {
            closeAncestorsBelow(stack_.size() - 1);
            fd = open_(parent.fd, name.c_str(), path, false);
        }
        if (fd < 0) {
            // A name that turned out to be a link, or vanished, is not a folder to read.
            if (-fd != ELOOP && -fd != ENOTDIR && -fd != ENOENT)
                summary_.skipped.push_back({std::move(path), -fd});
            return;
        }
        FileId id;
        if (const int error = folderId(fd, id); error != 0) {
            summary_.skipped.push_back({std::move(path), error});
            close(fd);
            return;
        }
        if (!visited_.insert(id) || (id.device != parent.id.device && isPseudo(fd, id.device))) {
            close(fd);
            return;
        }
        FolderListing listing;
        if (const int error = readFolder(fd, {}, listing); error != 0) {
            summary_.skipped.push_back({std::move(path), error});
            close(fd);
            return;
        }
        releaseTakenLevel();
        path_ = std::move(path);
        std::vector<std::string> found;
        found.reserve(listing.files.size());
        for (const std::string& file : listing.files)
            found.push_back(joinPath(path_, file));
        enter(fd, id, std::move(name), std::move(found), std::move(listing.folders), index, false);
    }

    // Closes the held folders between the root and stack_[end], both kept open.
    void closeAncestorsBelow(std::size_t end) {
        for (std::size_t i = 1; i < end; ++i)
            closeLevel(stack_[i]);
    }

    // A folder whose subfolders have all been taken needs no descriptor any more.
    void releaseTakenLevel() {
        Level& done = stack_.back();
        if (done.next == done.folders.size() && stack_.size() > 1) {
            closeLevel(done);
            if (ahead_)
                ahead_->dispose(std::move(done.folders));
            done.folders = {};
            done.next = 0;
        }
    }

    // The same steps for a folder that a reading thread opened and listed: the same rules, in the same
    // order, on what it found.
    void visitRead(std::string name, std::uint32_t index, AheadFolder& folder) {
        if (folder.openError != 0) {
            if (folder.openError != ELOOP && folder.openError != ENOTDIR && folder.openError != ENOENT)
                summary_.skipped.push_back({folder.path, folder.openError});
            return;
        }
        if (folder.statError != 0) {
            summary_.skipped.push_back({folder.path, folder.statError});
            return;
        }
        if (const AheadFolder* next = ahead_->peek(); next != nullptr)
            visited_.prefetch(next->id);
        if (!visited_.insert(folder.id) || (folder.id.device != stack_.back().id.device && folder.pseudo))
            return;
        if (folder.readError != 0) {
            summary_.skipped.push_back({folder.path, folder.readError});
            return;
        }
        releaseTakenLevel();
        path_.assign(folder.path);
        enter(-1, folder.id, std::move(name), std::move(folder.archives), std::move(folder.listing.folders),
              index, folder.childrenQueued);
    }

    // fd is -1 for a folder a reading thread opened: it is opened again only if the walk needs it.
    // found: the folder's archives as full paths, in list order.
    void enter(int fd, FileId id, std::string name, std::vector<std::string> found,
               std::vector<std::string> folders, std::optional<std::uint32_t> index, bool childrenQueued) {
        ++summary_.foldersVisited;
        if (!found.empty()) {
            summary_.archivesFound += found.size();
            if (callbacks_.archivesFound)
                callbacks_.archivesFound(std::move(found));
        }
        stack_.push_back({fd, id, std::move(name), path_.size(), std::move(folders)});
        if (index)
            key_.push_back(*index);
        if (fd >= 0)
            ++held_;
        if (stack_.back().folders.empty()) // a leaf: nothing to open below it
            closeLevel(stack_.back());
        else if (ahead_ && fd >= 0 && !childrenQueued)
            ahead_->entered(fd, key_, path_, stack_.back().folders);
        limitHeld();
    }

    // Closes the shallowest held folders (but the root and the top) until at most kMaxHeldFolders are open.
    void limitHeld() {
        for (std::size_t i = 1; held_ > kMaxHeldFolders && i + 1 < stack_.size(); ++i)
            closeLevel(stack_[i]);
    }

    bool isPseudo(int fd, dev_t device) const {
        if (const auto it = mountTypes_.find(device); it != mountTypes_.end())
            return isPseudoFileSystem(it->second);
        struct statfs fs {};
        return fstatfs(fd, &fs) == 0 && kPseudoMagic.count(static_cast<long>(fs.f_type)) != 0;
    }

    const SearchCallbacks& callbacks_;
    const std::atomic<bool>* stop_;
    FolderOpener open_;
    std::unordered_map<dev_t, std::string> mountTypes_;
    VisitedFolders visited_;
    std::vector<Level> stack_;
    std::size_t held_ = 0; // open descriptors among stack_
    std::string path_;     // full path of the folder being read or whose child is being visited
    SearchSummary summary_;
    FolderReadAhead::Key key_;               // child indices from the start down to the top level
    FolderReadAhead::Key childKey_;          // key_ and the child being visited
    std::unique_ptr<FolderReadAhead> ahead_; // last: its threads stop before the rest goes
};

} // namespace

SearchSummary searchArchives(const std::string& startFolder, const SearchCallbacks& callbacks,
                             const std::atomic<bool>* stop) {
    Walk walk(callbacks, stop);
    return walk.run(startFolder);
}

} // namespace quillmere
