#include "folder_index.h"

#include "system/directory_entries.h"
#include "system/unique_fd.h"

#include "extract/decode/checksum.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quillmere {
namespace {

constexpr std::string_view kTemporaryPrefix = ".qmu-";
constexpr std::string_view kTemporarySuffix = ".part";
constexpr std::size_t kTemporaryRandomDigits = 16;

// A run that has stalled this long is taken for gone where locks may not reach every writer. No run
// lasts anywhere near it: the longest waits are a password question left open and a prepared file
// waiting behind a very large one, both bounded by the user's patience, which a week exceeds.
constexpr std::int64_t kLeftoverAgeSeconds = 7 * 24 * 3600;

// File systems on which a lock taken here is seen by every process that can write the file: local disks
// and memory, shared at most by the processes of this kernel (in whatever PID namespace). Network and
// FUSE file systems (an NFS mount with nolock, sshfs) may keep locks on the client only, so a writer on
// another machine holds its lock where we cannot see it.
bool locksReachEveryWriter(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC: // vfat and msdos: the USB stick
    case EXFAT_SUPER_MAGIC:
    case 0x7366746eUL: // ntfs3
    case 0x482bUL:     // hfsplus
    case UDF_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

std::uint64_t hashName(std::string_view name) {
    const std::uint64_t h = std::hash<std::string_view>()(name);
    return h == 0 ? 1 : h; // 0 marks an empty slot
}

struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
};

FileFacts factsOf(int folderFd, const std::string& name) {
    struct stat st {};
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {true, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::uint32_t> crcOf(int folderFd, const std::string& name) {
    const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<unsigned char> buffer(256 * 1024);
    std::uint32_t crc = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        crc = crc32Update(crc, buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return crc;
}

} // namespace

std::string numberedName(const std::string& name, unsigned k) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(k) + ")";
    if (dot == std::string::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

std::optional<std::pair<std::string, unsigned>> splitNumberedName(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t stemEnd = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
    const std::string_view stem = name.substr(0, stemEnd);
    if (stem.size() < 4 || stem.back() != ')')
        return std::nullopt;
    const std::size_t open = stem.rfind(" (");
    if (open == std::string_view::npos || open + 3 > stem.size() - 1)
        return std::nullopt;
    const std::string_view digits = stem.substr(open + 2, stem.size() - 1 - open - 2);
    if (digits.empty() || digits.size() > 9 || digits[0] == '0')
        return std::nullopt;
    unsigned k = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        k = k * 10 + static_cast<unsigned>(c - '0');
    }
    if (k < 2)
        return std::nullopt;
    std::string base(stem.substr(0, open));
    base.append(name.substr(stemEnd));
    // Only names that numberedName() would make: "x (2)" of ".x" is no member of a family, say.
    if (numberedName(base, k) != name)
        return std::nullopt;
    return std::make_pair(std::move(base), k);
}

pid_t temporaryOwner(std::string_view name) {
    if (name.size() < kTemporaryPrefix.size() + 2 + kTemporaryRandomDigits + kTemporarySuffix.size() ||
        !name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix))
        return 0;
    name.remove_prefix(kTemporaryPrefix.size());
    name.remove_suffix(kTemporarySuffix.size());
    // PID as printed: decimal without leading zeros; then "-" and the random part as printed.
    const std::size_t dash = name.size() - kTemporaryRandomDigits - 1;
    if (name[dash] != '-' || dash == 0 || dash > 10 || name[0] == '0')
        return 0;
    std::int64_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
    }
    for (const char c : name.substr(dash + 1))
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f'))
            return 0;
    return pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

// A leftover is removed only when everything says it is ours and its writer is gone:
// - its name has exactly the shape we write, and it is a regular file with one link, owned by us (a link
//   beside it, a folder or someone else's file of that name is left alone);
// - its lock can be taken: a writer holds an exclusive flock on its temporary from creation until it is
//   linked or removed, and the lock goes with the writer's process, however it ends. The process id in
//   the name proves nothing: it may belong to another PID namespace or another machine.
// - where locks may not reach every writer (locksReachEveryWriter), in addition nothing has changed it
//   for kLeftoverAgeSeconds (its status change time, which a restored modification time does not set
//   back).
// A lock that cannot be tried at all (a file system without locks) leaves the file.
bool removeLeftoverTemporary(int folderFd, const std::string& name) {
    if (temporaryOwner(name) == 0)
        return false;
    // Read-write where we may, because NFS grants an exclusive lock only on a file open for writing (a
    // temporary may already have its entry's read-only mode); O_NONBLOCK so that a FIFO of that name
    // cannot block us.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(folderFd, name.c_str(), O_RDWR | kFlags);
    if (fd < 0 && errno == EACCES)
        fd = openat(folderFd, name.c_str(), O_RDONLY | kFlags);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat held {};
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 && held.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        (locksReachEveryWriter(fd) || std::time(nullptr) - held.st_ctime >= kLeftoverAgeSeconds)) {
        // Still the file we locked under that name, not one put there meanwhile.
        struct stat named {};
        removed = fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                  FileId::of(named) == FileId::of(held) && unlinkat(folderFd, name.c_str(), 0) == 0;
    }
    close(fd);
    return removed;
}

std::string temporaryName(std::uint64_t random) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ".qmu-%ld-%016llx.part", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(random));
    return buffer;
}

void FolderIndex::insertHash(std::uint64_t hash) {
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        std::vector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2), 0);
        old.swap(slots_);
        used_ = 0;
        for (const std::uint64_t h : old)
            if (h != 0)
                insertHash(h);
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash)
            return;
        if (slots_[i] == 0) {
            slots_[i] = hash;
            ++used_;
            return;
        }
    }
}

bool FolderIndex::containsHash(std::uint64_t hash) const {
    if (slots_.empty())
        return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash)
            return true;
        if (slots_[i] == 0)
            return false;
    }
}

void FolderIndex::eraseHash(std::uint64_t hash) {
    if (slots_.empty())
        return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = hash & mask;
    while (slots_[hole] != hash) {
        if (slots_[hole] == 0)
            return;
        hole = (hole + 1) & mask;
    }
    slots_[hole] = 0;
    --used_;
    // Later hashes of the run move back into the hole, unless their own slot lies after it.
    for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = slots_[next] & mask;
        const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!stays) {
            slots_[hole] = slots_[next];
            slots_[next] = 0;
            hole = next;
        }
    }
}

void FolderIndex::remove(const std::string& name) {
    // (Two names of one hash are one name here: the other one may then look free, and its link, which
    // never replaces anything, finds it taken and moves on.)
    eraseHash(hashName(name));
    if (const auto numbered = splitNumberedName(name))
        if (const auto it = families_.find(numbered->first); it != families_.end())
            it->second.nextFree = std::min(it->second.nextFree, numbered->second);
}

int FolderIndex::load(int fd) {
    leftovers_.clear();
    return forEachDirectoryEntry(fd, [&](std::string_view name, unsigned char) {
        if (const pid_t owner = temporaryOwner(name); owner > 0 && owner != getpid())
            leftovers_.emplace_back(name);
        else
            add(std::string(name));
    });
}

std::size_t FolderIndex::removeLeftovers(int fd) {
    std::size_t removed = 0;
    for (const std::string& name : leftovers_) {
        if (removeLeftoverTemporary(fd, name))
            ++removed;
        else
            add(name);
    }
    leftovers_.clear();
    return removed;
}

bool FolderIndex::taken(std::string_view name) const {
    return containsHash(hashName(name));
}

void FolderIndex::add(const std::string& name) {
    insertHash(hashName(name));
    const auto numbered = splitNumberedName(name);
    const std::string& base = numbered ? numbered->first : name;
    if (const auto it = families_.find(base); it != families_.end())
        it->second.unknown.push_back(name);
    else if (numbered)
        numbers_[hashName(base)].push_back(numbered->second);
}

void FolderIndex::addFile(const std::string& name, std::uint64_t size, std::uint32_t crc) {
    insertHash(hashName(name));
    const auto numbered = splitNumberedName(name);
    const std::string& base = numbered ? numbered->first : name;
    if (const auto it = families_.find(base); it != families_.end())
        it->second.byKey[key(size, crc)].push_back(name);
    else if (numbered)
        numbers_[hashName(base)].push_back(numbered->second);
}

FolderIndex::Family& FolderIndex::family(const std::string& name) {
    if (const auto it = families_.find(name); it != families_.end())
        return it->second;
    Family& family = families_[name];
    if (taken(name))
        family.unknown.push_back(name);
    if (const auto it = numbers_.find(hashName(name)); it != numbers_.end()) {
        for (const unsigned k : it->second) {
            std::string member = numberedName(name, k);
            if (taken(member)) // a hash shared with another base is no member
                family.unknown.push_back(std::move(member));
        }
        numbers_.erase(it);
    }
    return family;
}

unsigned FolderIndex::firstFreeNumber(const std::string& name) {
    Family& f = family(name);
    while (taken(numberedName(name, f.nextFree)))
        ++f.nextFree;
    return f.nextFree;
}

bool FolderIndex::mayHold(const std::string& name) const {
    return taken(name) || numbers_.count(hashName(name)) || families_.count(name);
}

std::optional<std::string> FolderIndex::findSame(int folderFd, const std::string& name, std::uint64_t size,
                                                 std::uint32_t crc, const std::function<bool(int fd)>& same) {
    if (!mayHold(name))
        return std::nullopt;
    Family& f = family(name);
    // Each file is looked at once: its size first, its CRC only when a size matches.
    for (std::string& member : f.unknown)
        if (const FileFacts facts = factsOf(folderFd, member); facts.regular)
            f.bySize[facts.size].push_back(std::move(member));
    f.unknown.clear();
    if (const auto it = f.bySize.find(size); it != f.bySize.end()) {
        for (std::string& member : it->second)
            if (const auto memberCrc = crcOf(folderFd, member))
                f.byKey[key(size, *memberCrc)].push_back(std::move(member));
        f.bySize.erase(it);
    }
    const auto it = f.byKey.find(key(size, crc));
    if (it == f.byKey.end())
        return std::nullopt;
    for (const std::string& member : it->second) {
        const UniqueFd fd(openat(folderFd, member.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            continue;
        struct stat st {};
        if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) == size && same(fd.get()))
            return member;
    }
    return std::nullopt;
}

std::shared_ptr<FolderIndex> FolderIndexCache::find(FileId folder) const {
    const auto known = indexes_.find(folder);
    return known == indexes_.end() ? nullptr : known->second;
}

void FolderIndexCache::keep(FileId folder, std::shared_ptr<FolderIndex> index) {
    if (indexes_.size() >= kMaxFolders)
        indexes_.clear();
    indexes_[folder] = std::move(index);
}

void FolderIndexCache::forget(FileId folder) {
    indexes_.erase(folder);
}

} // namespace quillmere
