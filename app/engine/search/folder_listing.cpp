// Reading one folder with getdents64, trusting d_type where the file system fills it in, so that a
// folder is listed without one stat call per file.
#include "folder_listing.h"

#include "natural_order.h"
#include "system/directory_entries.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quillmere {
namespace {

unsigned char typeOf(int fd, const char* name, bool follow) {
    struct stat st {};
    if (fstatat(fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode))
        return DT_DIR;
    if (S_ISREG(st.st_mode))
        return DT_REG;
    if (S_ISLNK(st.st_mode))
        return DT_LNK;
    return DT_UNKNOWN;
}

} // namespace

bool hasSuffixIgnoringCase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size())
        return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = tail[i], b = suffix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

namespace {

bool archiveName(std::string_view name, const ListingOptions& options) {
    return hasSuffixIgnoringCase(name, options.suffix) ||
           (options.firstParts && hasSuffixIgnoringCase(name, ".zip.001"));
}

} // namespace

int readFolder(int fd, const ListingOptions& options, FolderListing& out) {
    const int error = forEachDirectoryEntry(fd, [&](std::string_view name, unsigned char type) {
        if (name[0] == '.') // hidden names
            return;
        // Only the names kept become strings: most entries of a tree are files that are no archives.
        if (type == DT_UNKNOWN)
            type = typeOf(fd, name.data(), false);
        if (type == DT_DIR) {
            out.folders.emplace_back(name);
        } else if (type == DT_REG) {
            if (archiveName(name, options))
                out.files.emplace_back(name);
        } else if (type == DT_LNK) {
            const bool listed = archiveName(name, options);
            if (!listed && !options.foldersThroughLinks)
                return;
            const unsigned char target = typeOf(fd, name.data(), true);
            if (target == DT_REG && listed)
                out.files.emplace_back(name);
            else if (target == DT_DIR && options.foldersThroughLinks)
                out.folders.emplace_back(name);
        }
    });
    sortNatural(out.files);
    sortNatural(out.folders);
    return error;
}

int folderId(int fd, FileId& id) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_TYPE, &sx) == 0 &&
        (sx.stx_mask & STATX_INO) != 0) {
        id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
        return 0;
    }
    // A kernel or file system without statx (or without the inode in it): fstat.
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return errno;
    id = FileId::of(st);
    return 0;
}

FolderReadError::FolderReadError(std::string path, int error)
    : std::runtime_error("Cannot read folder \"" + path + "\": " + std::strerror(error)),
      path_(std::move(path)), error_(error) {}

FolderListing listFolder(const std::string& path, const ListingOptions& options) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FolderReadError(path, errno);
    FolderListing listing;
    const int error = readFolder(fd, options, listing);
    close(fd);
    if (error != 0)
        throw FolderReadError(path, error);
    return listing;
}

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path.append(folder);
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

} // namespace quillmere
