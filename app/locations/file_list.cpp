#include "file_list.h"

#include "../search/folder_listing.h"

#include <QFile>

namespace quillmere {

void FileList::setPattern(const std::string& pattern) {
    pattern_ = pattern;
}

void FileList::setPath(const std::string& path) {
    // The pattern is "*" followed by a suffix; "*.*" and "*" list every visible file.
    std::string_view suffix = pattern_;
    if (!suffix.empty() && suffix.front() == '*')
        suffix.remove_prefix(1);
    if (suffix == ".*")
        suffix = {};
    FolderListing listing = listFolder(path, {.suffix = suffix, .foldersThroughLinks = false});
    path_ = path;
    names_ = std::move(listing.files);
    clear();
    for (const std::string& name : names_)
        addItem(QFile::decodeName(QByteArray::fromStdString(name)));
}

} // namespace quillmere
