#pragma once

#include "system/file_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere {

// "name (k).ext" with the extension from the last "." that is not the first character.
std::string numberedName(const std::string& name, unsigned k);

// The base name and number of a "name (k).ext" (k >= 2, written without leading zeros), if name is one.
std::optional<std::pair<std::string, unsigned>> splitNumberedName(std::string_view name);

// The names taken in one destination folder, read once when an archive first writes there and kept up
// to date as it writes, so that choosing a free "name (k).ext" or finding the same contents under any of
// them costs a lookup, not a probe per candidate.
class FolderIndex {
  public:
    // Reads the folder open on fd. Names of our temporaries written by other processes are set aside for
    // removeLeftovers(), which must follow. Returns 0 or an errno.
    int load(int fd);
    // Removes those of the names set aside that are certainly leftovers of a run that is gone
    // (removeLeftoverTemporary) and counts the others as taken. Returns how many were removed.
    std::size_t removeLeftovers(int fd);

    bool taken(std::string_view name) const;
    // A name now stands in the folder. For a file we wrote, its size and CRC-32 are known.
    void add(const std::string& name);
    void addFile(const std::string& name, std::uint64_t size, std::uint32_t crc);

    // A name counted as taken before its file was linked, whose link then failed: free again.
    void remove(const std::string& name);

    // Whether name or any "name (k).ext" may stand in the folder (findSame would look on the disk).
    bool mayHold(const std::string& name) const;

    // The first k >= 2 for which numberedName(name, k) is free.
    unsigned firstFreeNumber(const std::string& name);

    // A file under name or any "name (k).ext" whose size and CRC-32 match and for which same(fd) says
    // the bytes are equal. Sizes and CRCs of files found in the folder are read once each, when first
    // needed.
    std::optional<std::string> findSame(int folderFd, const std::string& name, std::uint64_t size,
                                        std::uint32_t crc, const std::function<bool(int fd)>& same);

  private:
    // The files of one "name (k).ext" family, by what is known of them.
    struct Family {
        std::vector<std::string> unknown;                                   // nothing read yet
        std::unordered_map<std::uint64_t, std::vector<std::string>> bySize; // size read, CRC not yet
        std::unordered_map<std::uint64_t, std::vector<std::string>> byKey;  // size and CRC, by key()
        unsigned nextFree = 2;
    };
    static std::uint64_t key(std::uint64_t size, std::uint32_t crc) {
        return size * 0x9E3779B97F4A7C15ULL ^ crc;
    }
    Family& family(const std::string& name);

    // An open-addressing set of name hashes: eight bytes a name, so that a folder of a million names costs
    // megabytes, not tens of them. A hash collision can only make a free name look taken.
    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;
    void insertHash(std::uint64_t hash);
    bool containsHash(std::uint64_t hash) const;
    void eraseHash(std::uint64_t hash);

    std::unordered_map<std::uint64_t, std::vector<unsigned>> numbers_; // base hash -> taken k, until a family
    std::unordered_map<std::string, Family> families_;
    std::vector<std::string> leftovers_; // between load() and removeLeftovers()
};

// The indexes of the folders a batch has written to, by device and inode, kept from one archive to the
// next so that no folder is read again for each archive. Only our own writes change them; a folder we
// remove is forgotten with its parent.
class FolderIndexCache {
  public:
    std::shared_ptr<FolderIndex> find(FileId folder) const;
    void keep(FileId folder, std::shared_ptr<FolderIndex> index);
    void forget(FileId folder);

  private:
    static constexpr std::size_t kMaxFolders = 1u << 16; // beyond it, everything is read afresh
    std::unordered_map<FileId, std::shared_ptr<FolderIndex>, FileIdHash> indexes_;
};

// Temporaries of ours: ".qmu-PID-RANDOM.part", RANDOM as 16 lowercase hex digits.
std::string temporaryName(std::uint64_t random);
// The process id in a name of exactly that shape, or 0 for any other name.
pid_t temporaryOwner(std::string_view name);
// Removes the file name in the folder when it is certainly a temporary of ours whose writer is gone (the
// rule is at its definition). True when it was removed.
bool removeLeftoverTemporary(int folderFd, const std::string& name);

} // namespace quillmere
