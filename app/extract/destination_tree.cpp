// Writing inside the destination without ever leaving it or destroying what is there.
//
// Every path is walked component by component with openat(O_NOFOLLOW | O_DIRECTORY) from the destination's
// descriptor, so neither ".." (refused earlier) nor a symbolic link already in the destination can lead
// outside. Files arrive as complete temporary files and are renamed into place with RENAME_NOREPLACE.
#include "destination_tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmere {
namespace {

// Reaching this many cached descriptors makes openCached() close them all at once, so the cache
// stays bounded however many folders an archive has.
constexpr std::size_t kMaxOpenFolders = 64;
constexpr std::size_t kNameMax = 255;

// Returns 0 or an errno rather than setting one. EEXIST must reach placeFile() unchanged, because
// it tells that loop to look at the name again.
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
    if (syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: a hard link never replaces either.
    if (linkat(fromDir, from, toDir, to, 0) != 0)
        return errno;
    // The temporary name goes only after the link stands, so the data has a name at every moment.
    unlinkat(fromDir, from, 0);
    return 0;
}

// An empty parent means the destination itself. Paths built here have no leading slash, and the
// same spelling serves as key in openFolders_, createdFolders_ and folderAttributes_.
std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

} // namespace

// With k = 2, "a.tar.gz" becomes "a.tar (2).gz", while ".profile" has its only dot in front and
// becomes ".profile (2)".
std::string numberedName(const std::string& name, unsigned k) {
    const std::size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(k) + ")";
    if (dot == std::string::npos || dot == 0)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Uses pread() with its own offset, so the file positions of both descriptors stay where they
// were. A read error counts as a difference, which makes placeFile() keep the new file.
bool sameContents(int a, int b) {
    std::array<char, 64 * 1024> bufferA, bufferB;
    off_t offset = 0;
    for (;;) {
        const ssize_t na = pread(a, bufferA.data(), bufferA.size(), offset);
        if (na < 0)
            return false;
        std::size_t got = 0;
        // A read may return less than asked, so b is read until it has given as many bytes as a
        // did. If b ends first, the files differ.
        while (got < static_cast<std::size_t>(na)) {
            const ssize_t nb = pread(b, bufferB.data() + got, static_cast<std::size_t>(na) - got,
                                     offset + static_cast<off_t>(got));
            if (nb <= 0)
                return false;
            got += static_cast<std::size_t>(nb);
        }
        // At the end of a, b must end too. If a has 10 bytes and b has 12, the first 10 match and
        // this extra read finds the eleventh.
        if (na == 0) {
            char extra;
            return pread(b, &extra, 1, offset) == 0;
        }
        if (std::memcmp(bufferA.data(), bufferB.data(), static_cast<std::size_t>(na)) != 0)
            return false;
        offset += na;
    }
}

DestinationTree::DestinationTree(int destinationFd) : destination_(destinationFd) {}

// Only closes descriptors. Remembered folder attributes are lost unless finish() ran before.
DestinationTree::~DestinationTree() {
    for (const auto& [path, fd] : openFolders_)
        close(fd);
    close(destination_);
}

// Returns a descriptor that the cache owns, or a negative errno. For "a/b/c" with only "a" open,
// it calls itself for "a/b", which finds "a", then opens "b" and "c" in turn. Each openat() gets a
// single name, because O_NOFOLLOW guards only the last component of a path.
int DestinationTree::openCached(const std::string& relativePath) {
    if (relativePath.empty())
        return destination_;
    if (const auto it = openFolders_.find(relativePath); it != openFolders_.end())
        return it->second;
    // Walk from the nearest open ancestor.
    std::string parentPath;
    const std::size_t slash = relativePath.rfind('/');
    if (slash != std::string::npos)
        parentPath = relativePath.substr(0, slash);
    const int parent = openCached(parentPath);
    if (parent < 0)
        return parent;
    const std::string name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Emptied before the new descriptor is added, so the one returned is still open. Descriptors
    // handed out earlier may be closed here, so callers must not keep them across calls.
    if (openFolders_.size() >= kMaxOpenFolders) {
        for (const auto& [path, open] : openFolders_)
            close(open);
        openFolders_.clear();
        // The parent's descriptor was among them; this one stays valid on its own.
    }
    openFolders_.emplace(relativePath, fd);
    return fd;
}

// Follows two paths side by side: archivePath as the archive spells it, and written as it stands
// on disk. If "docs" is a file, mkdirat() gives EEXIST, opening gives ENOTDIR, and k = 2 yields
// "docs (2)"; "docs/img" then becomes "docs (2)/img". A real folder already named "docs (2)" is
// used as it is.
DestinationTree::Folder DestinationTree::folder(const std::vector<std::string>& components) {
    Folder result;
    std::string archivePath;
    std::string written;
    for (const std::string& component : components) {
        if (component.size() > kNameMax) {
            result.error = ENAMETOOLONG;
            return result;
        }
        archivePath = join(archivePath, component);
        // Settled by an earlier call, so "docs" keeps leading to "docs (2)" and its entries stay
        // together.
        if (const auto known = actualFolder_.find(archivePath); known != actualFolder_.end()) {
            written = known->second;
            continue;
        }
        for (unsigned k = 1;; ++k) {
            const int parent = openCached(written);
            if (parent < 0) {
                result.error = -parent;
                return result;
            }
            const std::string candidate = k == 1 ? component : component + " (" + std::to_string(k) + ")";
            if (candidate.size() > kNameMax) {
                result.error = ENAMETOOLONG;
                return result;
            }
            if (mkdirat(parent, candidate.c_str(), 0777) == 0) {
                // Recorded only when mkdirat() made the folder, since finish() changes the mode
                // and time of no others.
                createdFolders_.push_back(join(written, candidate));
            } else if (errno != EEXIST) {
                result.error = errno;
                return result;
            }
            const std::string path = join(written, candidate);
            const int fd = openCached(path);
            if (fd >= 0) {
                written = path;
                if (k > 1)
                    result.renamed.emplace_back(archivePath, written);
                break;
            }
            // These two errors mean a file or a link holds the name, so the next number is tried.
            // Others, such as a refused permission, would not go away with another name.
            if (-fd != ENOTDIR && -fd != ELOOP) {
                result.error = -fd;
                return result;
            }
        }
        actualFolder_.emplace(archivePath, written);
    }
    // Components found in actualFolder_ were not opened in this call, and their descriptors may
    // have been closed since. With no components at all, this gives the destination itself.
    const int fd = openCached(written);
    if (fd < 0) {
        result.error = -fd;
        return result;
    }
    result.fd = fd;
    result.relativePath = written;
    return result;
}

void DestinationTree::rememberFolderAttributes(const std::string& relativePath, int mode, bool hasTime,
                                               std::time_t mtime, long mtimeNanoseconds) {
    folderAttributes_.push_back({relativePath, mode, hasTime, mtime, mtimeNanoseconds});
}

// Tries name, then "name (2)", and so on, until a candidate is free or holds the same contents. If
// "a.txt" differs but "a (2).txt" matches, the result is AlreadyThere with "a (2).txt". Each
// failing return also unlinks the temporary file, so the caller has nothing left to clean up.
DestinationTree::Placement DestinationTree::placeFile(int folderFd, const std::string& temporaryName,
                                                      const std::string& name, std::uint64_t size) {
    Placement placement;
    for (unsigned k = 1;;) {
        const std::string candidate = k == 1 ? name : numberedName(name, k);
        if (candidate.size() > kNameMax) {
            unlinkat(folderFd, temporaryName.c_str(), 0);
            placement.error = ENAMETOOLONG;
            return placement;
        }
        struct stat st {};
        if (fstatat(folderFd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                // Saved before unlinkat(), which may overwrite errno.
                placement.error = errno;
                unlinkat(folderFd, temporaryName.c_str(), 0);
                return placement;
            }
            const int error = renameNoReplace(folderFd, temporaryName.c_str(), folderFd, candidate.c_str());
            if (error == EEXIST)
                continue; // something appeared meanwhile: look at it again
            if (error != 0) {
                placement.error = error;
                unlinkat(folderFd, temporaryName.c_str(), 0);
                return placement;
            }
            placement.result = k == 1 ? Placed::Written : Placed::WrittenAs;
            placement.name = candidate;
            return placement;
        }
        // The size check spares reading files that cannot match. Folders, links and other kinds
        // fall through to the next number.
        if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) {
            const int existing = openat(folderFd, candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            const int fresh = openat(folderFd, temporaryName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // If either file cannot be opened they count as different: the new file then gets a
            // number instead of being dropped.
            const bool same = existing >= 0 && fresh >= 0 && sameContents(fresh, existing);
            if (existing >= 0)
                close(existing);
            if (fresh >= 0)
                close(fresh);
            if (same) {
                unlinkat(folderFd, temporaryName.c_str(), 0);
                placement.result = Placed::AlreadyThere;
                placement.name = candidate;
                return placement;
            }
        }
        ++k;
    }
}

// Call it after the last file is placed, since creating anything in a folder changes that folder's
// modification time.
void DestinationTree::finish() {
    for (const auto& [path, fd] : openFolders_)
        close(fd);
    openFolders_.clear();
    const std::set<std::string> created(createdFolders_.begin(), createdFolders_.end());
    // Depth is the number of slashes, so "a/b" comes before "a". The sort is stable: when a folder
    // was remembered twice, the later attributes are applied last and stand.
    std::stable_sort(folderAttributes_.begin(), folderAttributes_.end(),
                     [](const Attributes& a, const Attributes& b) {
                         return std::count(a.relativePath.begin(), a.relativePath.end(), '/') >
                                std::count(b.relativePath.begin(), b.relativePath.end(), '/');
                     });
    for (const Attributes& attributes : folderAttributes_) {
        // Only folders this extraction made: the user's own folders keep their modes and times.
        if (!created.count(attributes.relativePath))
            continue;
        const int fd = attributes.relativePath.empty() ? -1 : openCached(attributes.relativePath);
        if (fd < 0)
            continue;
        // A negative mode leaves the folder's mode alone. The owner keeps full access whatever was
        // stored, so 0555 becomes 0755.
        if (attributes.mode >= 0)
            fchmod(fd, static_cast<mode_t>(attributes.mode | S_IRWXU));
        if (attributes.hasTime) {
            // The first element is the access time, which UTIME_OMIT leaves as it is.
            const struct timespec times[2] = {{0, UTIME_OMIT},
                                              {attributes.mtime, attributes.mtimeNanoseconds}};
            futimens(fd, times);
        }
    }
    for (const auto& [path, fd] : openFolders_)
        close(fd);
    // Cleared so that the destructor does not close the same descriptors again.
    openFolders_.clear();
}

} // namespace quillmere
