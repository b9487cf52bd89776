#pragma once

#include "folder_index.h"
#include "system/file_id.h"
#include "system/unique_fd.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace quillmere {

class PendingFile;

// Everything one archive writes into the destination goes through this object: folders are created and
// opened relative to the destination's descriptor, never following a symbolic link, and files are placed
// so that nothing that already stands there is replaced. The folders are kept as a tree of nodes, one per
// folder, so that memory grows with the number of folders and no operation recurses.
class DestinationTree {
  public:
    using FolderId = std::uint32_t;

    // Writes through the destination's descriptor, closed with the tree. With a cache, the folders' indexes
    // are shared with the batch's other archives.
    explicit DestinationTree(UniqueFd destination, FolderIndexCache* cache = nullptr);
    ~DestinationTree();
    DestinationTree(const DestinationTree&) = delete;
    DestinationTree& operator=(const DestinationTree&) = delete;

    struct Folder {
        FolderId id = 0;
        int fd = -1;       // borrowed; valid until the next call
        int error = 0;     // errno when the folder could not be made or opened
        bool made = false; // a folder was created by this call
        std::vector<std::pair<std::string, std::string>>
            renamed; // (entry folder, written as) made by this call
    };

    // Opens (creating where missing) the folder for the archive's folder components. Where a component
    // meets a file or a link, the folder takes the first free "name (k)", and later entries follow it.
    // fromFolderEntry marks a folder the archive names itself (kept even when it stays empty).
    Folder folder(const std::vector<std::string>& components, bool fromFolderEntry = false);

    // Whether the folder is on the destination's own file system (not a file system mounted inside it).
    bool onDestinationDevice(FolderId id) const { return nodes_[id].id.device == nodes_[0].id.device; }

    // The folder's descriptor (borrowed; valid until the next call), or -errno.
    int descriptor(FolderId id) { return openNode(id); }

    // The folder's path relative to the destination, as written ("docs (2)/img").
    std::string relativePath(FolderId id) const;

    // Remembers a folder entry's stored mode and time, applied by finish() after its contents.
    void rememberFolderAttributes(FolderId id, std::string entryName, int mode, bool hasTime,
                                  std::time_t mtime, long mtimeNanoseconds);

    // The name under which a file of this size and CRC-32 already stands in the folder (the name itself or
    // any "name (k).ext"), when same(fd) confirms the bytes.
    std::optional<std::string> findSame(FolderId id, const std::string& name, std::uint64_t size,
                                        std::uint32_t crc, const std::function<bool(int fd)>& same);

    enum class Placed { Written, WrittenAs, Failed };
    struct Placement {
        Placed result = Placed::Failed;
        std::string name; // the name the file now stands under
        int error = 0;    // Failed
    };
    // Links the complete file into the folder under name, or under the first free "name (k).ext".
    Placement place(FolderId id, const std::string& name, PendingFile& file, std::uint64_t size,
                    std::uint32_t crc);

    // The name place() would give the file now, counted as taken from here on, for a link made elsewhere
    // (Placer). If that link finds the name taken after all, place() picks the next one.
    Placement reserve(FolderId id, const std::string& name, std::uint64_t size, std::uint32_t crc);

    // A name reserved whose link failed: free again, as it would be had the link been tried here.
    void unreserve(FolderId id, const std::string& name) {
        if (nodes_[id].index)
            nodes_[id].index->remove(name);
        --nodes_[id].files;
    }
    // A name reserved that someone else took meanwhile: it stays taken, but holds none of our files.
    void lostReservation(FolderId id) { --nodes_[id].files; }

    // Called before the tree looks on the disk for a name it counts as taken (a folder to open, files to
    // compare, a name to reserve beside it): reserved names must have been linked, or freed, by then.
    void setBeforeLooking(std::function<void()> settle) { beforeLooking_ = std::move(settle); }

    // Called with the parent's descriptor for each folder made, so that its name can be flushed.
    void setFolderMade(std::function<void(int parentFd)> made) { folderMade_ = std::move(made); }

    struct AttributeFailure {
        std::string entryName;
        int error;
    };
    // Removes the folders this extraction made that stayed empty (all of them when it was stopped, else
    // those that no folder entry named), then applies remembered folder attributes. Returns what could not
    // be set.
    std::vector<AttributeFailure> finish(bool stopped);

    // Temporaries of earlier runs that were gone, removed from the folders this extraction read.
    std::size_t leftoversRemoved() const { return leftoversRemoved_; }

  private:
    struct Node {
        FolderId parent = 0;
        std::uint32_t depth = 0;
        std::string name; // as written
        FileId id;        // of the folder on the disk
        int fd = -1;
        std::uint64_t lastUse = 0;
        bool created = false;
        bool fromFolderEntry = false;
        bool removed = false;
        std::uint64_t files = 0; // files of ours named or being named here: the folder is not empty
        std::shared_ptr<FolderIndex> index;
        std::unordered_map<std::string, FolderId> children; // by the archive's component name
    };

    int openNode(FolderId id); // descriptor or -errno
    int openNodeFrom(FolderId id, FolderId from, int fromFd, bool upward);
    void cacheDescriptor(FolderId id, int fd);
    FolderIndex* indexOf(FolderId id, int fd, int& error);
    FolderIndex* openIndex(FolderId id, int& fd, int& error); // the folder opened and its index, or null
    int resolveChild(FolderId parent, const std::string& component, FolderId& child, bool& renamed);
    bool removeMadeFolder(FolderId id); // true when it was removed (its parent opened, it empty)

    UniqueFd destination_;
    FolderIndexCache* cache_;
    std::vector<Node> nodes_;
    std::vector<FolderId> open_; // nodes whose descriptor is held, at most kMaxOpenFolders
    std::uint64_t clock_ = 0;
    FolderId lastOpened_ = 0;
    struct Attributes {
        FolderId id;
        std::string entryName;
        int mode;
        bool hasTime;
        std::time_t mtime;
        long mtimeNanoseconds;
    };
    std::vector<Attributes> folderAttributes_;
    std::size_t leftoversRemoved_ = 0;
    std::function<void()> beforeLooking_;
    std::function<void(int)> folderMade_;
};

// True when the two open files hold the same bytes.
bool sameContents(int a, int b);

} // namespace quillmere
