// Writing inside the destination without ever leaving it or destroying what is there.
//
// Every folder is reached component by component with openat(O_NOFOLLOW | O_DIRECTORY) from the
// destination's descriptor (or with ".." from a folder below it, checked by device and inode), so neither
// ".." in a name (refused earlier) nor a symbolic link already in the destination can lead outside. Files
// arrive complete and are linked into place under a name that the folder's index says is free; linking
// never replaces a name, so a name taken meanwhile only moves the file on to the next number.
#include "destination_tree.h"

#include "pending_file.h"
#include "system/file_blocks.h"
#include "system/file_names.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {
namespace {

constexpr std::size_t kMaxOpenFolders = 64;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

bool sameContents(int a, int b) {
    std::vector<char> bufferA(64 * 1024), bufferB(64 * 1024);
    std::uint64_t offset = 0;
    bool same = true;
    const std::int64_t read =
        readFileBlocks(a, 0, kToTheEnd, bufferA, [&](const char* block, std::size_t size) {
            same = fileHolds(b, offset, {block, size}, bufferB);
            offset += size;
            return same;
        });
    // ...and b ends where a does.
    char extra;
    return read >= 0 && same &&
           readFileBlocks(b, offset, 1, {&extra, 1}, [](const char*, std::size_t) { return true; }) == 0;
}

DestinationTree::DestinationTree(UniqueFd destination, FolderIndexCache* cache)
    : destination_(std::move(destination)), cache_(cache) {
    nodes_.emplace_back();
    struct stat st {};
    if (fstat(destination_.get(), &st) == 0) {
        nodes_[0].id = FileId::of(st);
    }
}

DestinationTree::~DestinationTree() {
    for (const FolderId id : open_)
        close(nodes_[id].fd);
}

std::string DestinationTree::relativePath(FolderId id) const {
    std::vector<FolderId> chain;
    for (; id != 0; id = nodes_[id].parent)
        chain.push_back(id);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += nodes_[*it].name;
    }
    return path;
}

void DestinationTree::cacheDescriptor(FolderId id, int fd) {
    if (open_.size() >= kMaxOpenFolders) {
        // The least recently used goes; the one just used (a parent of id, say) is never it.
        const auto oldest = std::min_element(open_.begin(), open_.end(), [&](FolderId a, FolderId b) {
            return nodes_[a].lastUse < nodes_[b].lastUse;
        });
        close(nodes_[*oldest].fd);
        nodes_[*oldest].fd = -1;
        open_.erase(oldest);
    }
    nodes_[id].fd = fd;
    nodes_[id].lastUse = ++clock_;
    open_.push_back(id);
}

int DestinationTree::openNode(FolderId id) {
    if (id == 0)
        return destination_.get();
    if (nodes_[id].fd >= 0) {
        nodes_[id].lastUse = ++clock_;
        lastOpened_ = id;
        return nodes_[id].fd;
    }
    // From the nearest open ancestor down, or with ".." from the folder opened last, whichever is
    // shorter; the search for either stops at the length of the other, so no walk costs more than the
    // openat calls it saves.
    const FolderId last = lastOpened_;
    const bool upward = last != 0 && nodes_[last].fd >= 0 && nodes_[last].depth > nodes_[id].depth;
    const std::uint32_t limit = upward ? nodes_[last].depth - nodes_[id].depth : UINT32_MAX;
    FolderId ancestor = nodes_[id].parent;
    for (std::uint32_t steps = 1; ancestor != 0 && nodes_[ancestor].fd < 0 && steps < limit; ++steps)
        ancestor = nodes_[ancestor].parent;
    if (upward && ancestor != 0 && nodes_[ancestor].fd < 0) {
        FolderId up = last;
        while (nodes_[up].depth > nodes_[id].depth)
            up = nodes_[up].parent;
        if (up == id)
            return openNodeFrom(id, last, nodes_[last].fd, true);
        while (ancestor != 0 && nodes_[ancestor].fd < 0)
            ancestor = nodes_[ancestor].parent;
    }
    return openNodeFrom(id, ancestor, openNode(ancestor), false);
}

int DestinationTree::openNodeFrom(FolderId id, FolderId from, int fromFd, bool upward) {
    std::vector<FolderId> steps; // the nodes to open, in order
    if (upward) {
        for (FolderId n = nodes_[from].parent;; n = nodes_[n].parent) {
            steps.push_back(n);
            if (n == id)
                break;
        }
    } else {
        for (FolderId n = id; n != from; n = nodes_[n].parent)
            steps.push_back(n);
        std::reverse(steps.begin(), steps.end());
    }
    int at = fromFd;
    nodes_[from].lastUse = ++clock_;
    for (const FolderId step : steps) {
        const int fd = openat(at, upward ? ".." : nodes_[step].name.c_str(), kFolderFlags);
        if (fd < 0)
            return -errno;
        struct stat st {};
        if (fstat(fd, &st) != 0 || FileId::of(st) != nodes_[step].id) {
            close(fd); // moved or replaced since we made it: not ours to write into
            return -ESTALE;
        }
        if (step == 0) { // went up to the destination itself
            close(fd);
            at = destination_.get();
            continue;
        }
        cacheDescriptor(step, fd);
        at = fd;
    }
    lastOpened_ = id;
    return at;
}

FolderIndex* DestinationTree::indexOf(FolderId id, int fd, int& error) {
    Node& node = nodes_[id];
    if (!node.index && cache_)
        node.index = cache_->find(node.id);
    if (!node.index) {
        auto index = std::make_shared<FolderIndex>();
        if (!node.created) { // a folder made by this extraction is known to be empty
            if (const int failed = index->load(fd); failed != 0) {
                error = failed;
                return nullptr;
            }
            leftoversRemoved_ += index->removeLeftovers(fd);
        }
        node.index = std::move(index);
        if (cache_)
            cache_->keep(node.id, node.index);
    }
    return node.index.get();
}

int DestinationTree::resolveChild(FolderId parent, const std::string& component, FolderId& child,
                                  bool& renamed) {
    bool settled = false;
    for (unsigned k = 1;; ++k) {
        int parentFd = openNode(parent);
        if (parentFd < 0)
            return -parentFd;
        int error = 0;
        FolderIndex* index = indexOf(parent, parentFd, error);
        if (!index)
            return error;
        const std::string candidate = k == 1 ? component : component + " (" + std::to_string(k) + ")";
        if (candidate.size() > kNameMax)
            return ENAMETOOLONG;
        bool created = false;
        if (index->taken(candidate) && beforeLooking_ && !settled) {
            beforeLooking_(); // may have used other folders' descriptors: this one is opened again
            settled = true;
            if ((parentFd = openNode(parent)) < 0)
                return -parentFd;
        }
        if (!index->taken(candidate)) {
            if (mkdirat(parentFd, candidate.c_str(), 0777) == 0) {
                created = true;
                if (folderMade_)
                    folderMade_(parentFd);
            } else if (errno != EEXIST)
                return errno;
            index->add(candidate);
        }
        const int fd = openat(parentFd, candidate.c_str(), kFolderFlags);
        if (fd < 0) {
            if (errno == ENOTDIR || errno == ELOOP)
                continue; // a file or a link stands there: the next number
            return errno;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int failed = errno;
            close(fd);
            return failed;
        }
        child = static_cast<FolderId>(nodes_.size());
        Node node;
        node.parent = parent;
        node.depth = nodes_[parent].depth + 1;
        node.name = candidate;
        node.id = FileId::of(st);
        node.created = created;
        nodes_.push_back(std::move(node));
        nodes_[parent].children.emplace(component, child);
        cacheDescriptor(child, fd);
        lastOpened_ = child;
        renamed = k > 1;
        return 0;
    }
}

DestinationTree::Folder DestinationTree::folder(const std::vector<std::string>& components,
                                                bool fromFolderEntry) {
    Folder result;
    FolderId id = 0;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        if (component.size() > kNameMax) {
            result.error = ENAMETOOLONG;
            return result;
        }
        if (const auto known = nodes_[id].children.find(component); known != nodes_[id].children.end()) {
            id = known->second;
            continue;
        }
        FolderId child = 0;
        bool renamed = false;
        if (const int error = resolveChild(id, component, child, renamed); error != 0) {
            result.error = error;
            return result;
        }
        if (renamed) {
            std::string archivePath;
            for (std::size_t j = 0; j <= i; ++j)
                archivePath += (j ? "/" : "") + components[j];
            result.renamed.emplace_back(std::move(archivePath), relativePath(child));
        }
        result.made = result.made || nodes_[child].created;
        id = child;
    }
    if (fromFolderEntry)
        nodes_[id].fromFolderEntry = true;
    const int fd = openNode(id);
    if (fd < 0) {
        result.error = -fd;
        return result;
    }
    result.id = id;
    result.fd = fd;
    return result;
}

void DestinationTree::rememberFolderAttributes(FolderId id, std::string entryName, int mode, bool hasTime,
                                               std::time_t mtime, long mtimeNanoseconds) {
    // Only folders this extraction made: the user's own folders keep their modes and times.
    if (id != 0 && nodes_[id].created)
        folderAttributes_.push_back({id, std::move(entryName), mode, hasTime, mtime, mtimeNanoseconds});
}

FolderIndex* DestinationTree::openIndex(FolderId id, int& fd, int& error) {
    fd = openNode(id);
    if (fd < 0) {
        error = -fd;
        return nullptr;
    }
    return indexOf(id, fd, error);
}

std::optional<std::string> DestinationTree::findSame(FolderId id, const std::string& name, std::uint64_t size,
                                                     std::uint32_t crc,
                                                     const std::function<bool(int fd)>& same) {
    int fd = -1;
    int error = 0;
    FolderIndex* index = openIndex(id, fd, error);
    if (!index)
        return std::nullopt;
    if (beforeLooking_ && index->mayHold(name)) {
        beforeLooking_();
        if ((fd = openNode(id)) < 0)
            return std::nullopt;
    }
    return index->findSame(fd, name, size, crc, same);
}

DestinationTree::Placement DestinationTree::reserve(FolderId id, const std::string& name, std::uint64_t size,
                                                    std::uint32_t crc) {
    Placement placement;
    int fd = -1;
    FolderIndex* index = openIndex(id, fd, placement.error);
    if (!index)
        return placement;
    if (beforeLooking_ && index->mayHold(name))
        beforeLooking_(); // a reserved name of the family whose link failed is free again
    std::string candidate = !index->taken(name) ? name : numberedName(name, index->firstFreeNumber(name));
    if (candidate.size() > kNameMax) {
        placement.error = ENAMETOOLONG;
        return placement;
    }
    index->addFile(candidate, size, crc);
    ++nodes_[id].files;
    placement.result = candidate == name ? Placed::Written : Placed::WrittenAs;
    placement.name = std::move(candidate);
    return placement;
}

DestinationTree::Placement DestinationTree::place(FolderId id, const std::string& name, PendingFile& file,
                                                  std::uint64_t size, std::uint32_t crc) {
    Placement placement;
    int fd = -1;
    FolderIndex* index = openIndex(id, fd, placement.error);
    if (!index)
        return placement;
    for (bool first = true;; first = false) {
        const std::string candidate =
            first && !index->taken(name) ? name : numberedName(name, index->firstFreeNumber(name));
        if (candidate.size() > kNameMax) {
            placement.error = ENAMETOOLONG;
            return placement;
        }
        const int error = file.linkInto(fd, candidate);
        if (error == EEXIST) {
            index->add(candidate); // something appeared meanwhile: the next free name
            continue;
        }
        if (error != 0) {
            placement.error = error;
            return placement;
        }
        index->addFile(candidate, size, crc);
        ++nodes_[id].files;
        placement.result = candidate == name ? Placed::Written : Placed::WrittenAs;
        placement.name = candidate;
        return placement;
    }
}

bool DestinationTree::removeMadeFolder(FolderId id) {
    Node& node = nodes_[id];
    const int parentFd = openNode(node.parent);
    if (parentFd < 0)
        return false;
    if (node.fd >= 0) {
        close(node.fd);
        node.fd = -1;
        open_.erase(std::find(open_.begin(), open_.end(), id));
    }
    // Fails with ENOTEMPTY for a folder that received something else (from another process), which then
    // stays.
    if (unlinkat(parentFd, node.name.c_str(), AT_REMOVEDIR) != 0)
        return false;
    node.removed = true;
    if (cache_) { // the parent's index still holds the name: read it again when next needed
        cache_->forget(node.id);
        cache_->forget(nodes_[node.parent].id);
    }
    return true;
}

std::vector<DestinationTree::AttributeFailure> DestinationTree::finish(bool stopped) {
    // Folders made for nothing: deepest first (children come after their parents in nodes_). A folder
    // that holds a file of ours, or a folder that stays, is not tried: on a batch of small archives
    // those failed removals were a sixth of the extracting thread's system time.
    std::vector<bool> holdsFolder(nodes_.size(), false);
    for (FolderId id = static_cast<FolderId>(nodes_.size()); id-- > 1;) {
        const Node& node = nodes_[id];
        const bool forNothing =
            node.created && !(node.fromFolderEntry && !stopped) && node.files == 0 && !holdsFolder[id];
        if (!forNothing || !removeMadeFolder(id))
            holdsFolder[node.parent] = true;
    }
    std::vector<AttributeFailure> failures;
    for (const Attributes& attributes : folderAttributes_) {
        if (nodes_[attributes.id].removed)
            continue;
        const int fd = openNode(attributes.id);
        if (fd < 0) {
            failures.push_back({attributes.entryName, -fd});
            continue;
        }
        if (attributes.mode >= 0 && fchmod(fd, static_cast<mode_t>(attributes.mode | S_IRWXU)) != 0) {
            failures.push_back({attributes.entryName, errno});
            continue;
        }
        if (attributes.hasTime) {
            const struct timespec times[2] = {{0, UTIME_OMIT},
                                              {attributes.mtime, attributes.mtimeNanoseconds}};
            if (futimens(fd, times) != 0)
                failures.push_back({attributes.entryName, errno});
        }
    }
    for (const FolderId id : open_) {
        close(nodes_[id].fd);
        nodes_[id].fd = -1;
    }
    open_.clear();
    return failures;
}

} // namespace quillmere
