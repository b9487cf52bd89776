// The archive search: a depth-first, pre-order walk with an explicit stack.
//
// Each folder is opened relative to its parent's descriptor (no path is resolved twice) and read once;
// only its archive names and subfolder names are kept, so memory grows with the folders and archives, not
// with the files seen. Folders are identified by device and inode to avoid visiting one twice.
#include "archive_search.h"

#include "folder_listing.h"
#include "pseudo_file_systems.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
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

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const noexcept {
        return std::hash<unsigned long long>()(id.inode) ^ (std::hash<unsigned long long>()(id.device) << 1);
    }
};

struct Level {
    int fd;
    dev_t device;
    std::string path;
    std::vector<std::string> folders;
    std::size_t next = 0;
};

int openReal(int atFd, const char* name, const std::string&, bool follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = openat(atFd, name, flags);
    return fd >= 0 ? fd : -errno;
}

class Walk {
  public:
    Walk(const SearchCallbacks& callbacks, const std::atomic<bool>* stop)
        : callbacks_(callbacks), stop_(stop),
          open_(callbacks.openFolder ? callbacks.openFolder : FolderOpener(openReal)),
          mountTypes_(readMountTypes()) {}

    SearchSummary run(const std::string& start) {
        const int fd = open_(AT_FDCWD, start.c_str(), start, true);
        if (fd < 0)
            throw FolderReadError(start, -fd);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            throw FolderReadError(start, error);
        }
        visited_.insert({st.st_dev, st.st_ino});
        FolderListing listing;
        if (const int error = readFolder(fd, {}, listing); error != 0) {
            close(fd);
            throw FolderReadError(start, error);
        }
        enter(fd, st.st_dev, start, std::move(listing));

        while (!stack_.empty()) {
            if (stop_ && stop_->load(std::memory_order_relaxed)) {
                summary_.stopped = true;
                break;
            }
            Level& top = stack_.back();
            if (top.next == top.folders.size()) {
                close(top.fd);
                stack_.pop_back();
                continue;
            }
            const std::string& name = top.folders[top.next++];
            visitChild(top, name);
        }
        for (Level& level : stack_)
            close(level.fd);
        stack_.clear();
        return std::move(summary_);
    }

  private:
    void visitChild(const Level& parent, const std::string& name) {
        std::string path = joinPath(parent.path, name);
        const int fd = open_(parent.fd, name.c_str(), path, false);
        if (fd < 0) {
            // A name that turned out to be a link, or vanished, is not a folder to read.
            if (-fd != ELOOP && -fd != ENOTDIR && -fd != ENOENT)
                summary_.skipped.push_back({std::move(path), -fd});
            return;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            summary_.skipped.push_back({std::move(path), errno});
            close(fd);
            return;
        }
        if (!visited_.insert({st.st_dev, st.st_ino}).second ||
            (st.st_dev != parent.device && isPseudo(fd, st.st_dev))) {
            close(fd);
            return;
        }
        FolderListing listing;
        if (const int error = readFolder(fd, {}, listing); error != 0) {
            summary_.skipped.push_back({std::move(path), error});
            close(fd);
            return;
        }
        enter(fd, st.st_dev, std::move(path), std::move(listing));
    }

    void enter(int fd, dev_t device, std::string path, FolderListing listing) {
        ++summary_.foldersVisited;
        if (!listing.files.empty()) {
            std::vector<std::string> found;
            found.reserve(listing.files.size());
            for (const std::string& file : listing.files)
                found.push_back(joinPath(path, file));
            summary_.archivesFound += found.size();
            if (callbacks_.archivesFound)
                callbacks_.archivesFound(std::move(found));
        }
        stack_.push_back({fd, device, std::move(path), std::move(listing.folders)});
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
    std::unordered_set<FolderId, FolderIdHash> visited_;
    std::vector<Level> stack_;
    SearchSummary summary_;
};

} // namespace

SearchSummary searchArchives(const std::string& startFolder, const SearchCallbacks& callbacks,
                             const std::atomic<bool>* stop) {
    Walk walk(callbacks, stop);
    return walk.run(startFolder);
}

} // namespace quillmere
