#include "file_list.h"

#include "../search/archive_search.h"
#include "../search/folder_listing.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

void FileList::setPattern(const std::string& pattern) {
    pattern_ = pattern;
}

void FileList::setPath(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FolderReadError(path, errno);
    // The pattern is "*" followed by a suffix; "*.*" and "*" list every visible file.
    std::string_view suffix = pattern_;
    if (!suffix.empty() && suffix.front() == '*')
        suffix.remove_prefix(1);
    if (suffix == ".*")
        suffix = {};
    FolderListing listing;
    const int error = readFolder(fd, {.suffix = suffix, .foldersThroughLinks = false}, listing);
    ::close(fd);
    if (error != 0)
        throw FolderReadError(path, error);
    path_ = path;
    names_ = std::move(listing.files);
    clear();
    for (const std::string& name : names_)
        addItem(QFile::decodeName(QByteArray::fromStdString(name)));
}

} // namespace quillmere
