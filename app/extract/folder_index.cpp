/*
 * Remembers which names a folder holds, so that a free number or an identical file can be found
 * with few disk reads. load() fills a hash set from the directory, and add() and addFile() must
 * report later names. Names such as "a (2).txt" are first kept only as numbers under their base
 * name; family() turns them into a member list when that base is first asked about. findSame()
 * then sorts members by size and CRC as needed. FolderIndexCache keeps whole indexes by device and
 * inode.
 */
#include "folder_index.h"

#include "system/directory_entries.h"

#include "checksum.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

constexpr std::string_view kTemporaryPrefix = ".qmu-";

std::uint64_t hashName(std::string_view name) {
    const std::uint64_t h = std::hash<std::string_view>()(name);
    return h == 0 ? 1 : h; // 0 marks an empty slot
}

// The process id in a temporary name of ours, or 0.
pid_t temporaryOwner(std::string_view name) {
    // For ".qmu-1234-00ab.part" this gives 1234. The layout must stay in step with
    // temporaryName().
    if (name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix || name.size() < 6 ||
        name.substr(name.size() - 5) != ".part")
        return 0;
    long pid = 0;
    std::size_t i = kTemporaryPrefix.size();
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 1'000'000'000; ++i)
        pid = pid * 10 + (name[i] - '0');
    return i < name.size() && name[i] == '-' ? static_cast<pid_t>(pid) : 0;
}

struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
};

// Looks at a link itself, not its target. Whatever is missing or not a regular file comes back
// with regular false, and findSame() drops it from the family.
FileFacts factsOf(int folderFd, const std::string& name) {
    struct stat st {};
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {true, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::uint32_t> crcOf(int folderFd, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the name since it was looked at.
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

// splitNumberedName() checks its result against this function, so a changed format has to be
// changed in both.
std::string numberedName(const std::string& name, unsigned k) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(k) + ")";
    if (dot == std::string::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Undoes numberedName(): "a (2).txt" has the stem "a (2)", the digits "2" and gives "a.txt" with
// 2. A name without a number of this form gives nullopt.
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
    // Nine digits always fit in unsigned. A leading zero is refused because std::to_string() never
    // writes one.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0')
        return std::nullopt;
    unsigned k = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        k = k * 10 + static_cast<unsigned>(c - '0');
    }
    // Numbering starts at 2, the plain name being the first.
    if (k < 2)
        return std::nullopt;
    std::string base(stem.substr(0, open));
    base.append(name.substr(stemEnd));
    // Only names that numberedName() would make: "x (2)" of ".x" is no member of a family, say.
    if (numberedName(base, k) != name)
        return std::nullopt;
    return std::make_pair(std::move(base), k);
}

// The process id lets a later load() recognize files whose process is gone.
std::string temporaryName(std::uint64_t random) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ".qmu-%ld-%016llx.part", static_cast<long>(getpid()),
                  static_cast<unsigned long long>(random));
    return buffer;
}

// A set with open addressing: a hash goes into the first empty slot at or after its own position,
// wrapping at the end. The table starts at 64 slots and doubles, because the mask works only with
// a power of two.
void FolderIndex::insertHash(std::uint64_t hash) {
    // Keeps a quarter of the slots empty, so that probing always ends. At 64 slots the 48th hash
    // still fits (192 is not over 192), and the 49th doubles the table.
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        std::vector<std::uint64_t> old(std::max<std::size_t>(64, slots_.size() * 2), 0);
        old.swap(slots_);
        // Inserting the old hashes again counts them again.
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
    // Without slots the mask would wrap to all ones and the loop would read outside the vector.
    if (slots_.empty())
        return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash)
            return true;
        // Hashes are not removed one by one, so an empty slot proves that this one was not
        // inserted.
        if (slots_[i] == 0)
            return false;
    }
}

int FolderIndex::load(int fd) {
    return forEachDirectoryEntry(fd, [&](std::string_view name, unsigned char) {
        // Signal 0 sends nothing and only tests whether the process exists; ESRCH says it does
        // not. Files of this process or a running one stay. If the removal fails, the name is
        // indexed like any other.
        if (const pid_t owner = temporaryOwner(name);
            owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) {
            if (unlinkat(fd, name.data(), 0) == 0) {
                ++leftoversRemoved_;
                return;
            }
        }
        add(std::string(name));
    });
}

// Compares hashes only. Two names sharing a hash can make a free name look taken, which costs a
// skipped number or a look at the disk, but an added name is never reported free.
bool FolderIndex::taken(std::string_view name) const {
    return containsHash(hashName(name));
}

// For a name whose contents are not known. An unnumbered name without a family needs only its
// hash, because family() asks taken() for it.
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
    // Size and CRC are known here, so findSame() need not read the file to sort it. Without a
    // family only the number is kept, and the file is looked at later like the others.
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

// The search resumes where the last one ended: from 2, with "a (2).txt" and "a (3).txt" taken, it
// gives 4. Nothing is reserved, so the same number comes back until the name is added.
unsigned FolderIndex::firstFreeNumber(const std::string& name) {
    Family& f = family(name);
    while (taken(numberedName(name, f.nextFree)))
        ++f.nextFree;
    return f.nextFree;
}

// Narrows the family step by step: members of unknown kind get their size, those of the wanted
// size get their CRC, and those matching both are passed to same(), which decides. Returns the
// first member it accepts.
std::optional<std::string> FolderIndex::findSame(int folderFd, const std::string& name, std::uint64_t size,
                                                 std::uint32_t crc, const std::function<bool(int fd)>& same) {
    // A name the index knows nothing about ends here, without a Family being made for it.
    if (!taken(name) && !numbers_.count(hashName(name)) && !families_.count(name))
        return std::nullopt;
    Family& f = family(name);
    // Each file is looked at once: its size first, its CRC only when a size matches.
    for (std::string& member : f.unknown)
        if (const FileFacts facts = factsOf(folderFd, member); facts.regular)
            f.bySize[facts.size].push_back(std::move(member));
    f.unknown.clear();
    // Only this size group is read. Its members move to byKey, so later calls do not read them
    // again; unreadable ones drop out.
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
        const int fd = openat(folderFd, member.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // The file may have changed since it was sorted, so kind and size are checked again on the
        // open descriptor before same() sees it. The descriptor is closed right after, so same()
        // must not keep it.
        const bool equal = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                           static_cast<std::uint64_t>(st.st_size) == size && same(fd);
        close(fd);
        if (equal)
            return member;
    }
    return std::nullopt;
}

std::shared_ptr<FolderIndex> FolderIndexCache::find(dev_t device, ino_t inode) const {
    const auto known = indexes_.find({device, inode});
    return known == indexes_.end() ? nullptr : known->second;
}

// A full cache is emptied as a whole. Holders of a shared_ptr keep their index, but find() returns
// null for those folders until they are kept again.
void FolderIndexCache::keep(dev_t device, ino_t inode, std::shared_ptr<FolderIndex> index) {
    if (indexes_.size() >= kMaxFolders)
        indexes_.clear();
    indexes_[{device, inode}] = std::move(index);
}

void FolderIndexCache::forget(dev_t device, ino_t inode) {
    indexes_.erase({device, inode});
}

} // namespace quillmere
