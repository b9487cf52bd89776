#include "file_list.h"

#include "search/folder_listing.h"

#include <QFile>

namespace quillmere {

void FileList::setPattern(const std::string& pattern) {
    pattern_ = pattern;
    stale_ = true;
}

void FileList::setPath(const std::string& path) {
    path_ = path;
    stale_ = true;
    if (isVisible())
        refresh();
}

std::size_t FileList::fileCount() {
    refresh();
    return names_.size();
}

const std::string& FileList::name(std::size_t i) {
    refresh();
    return names_.at(i);
}

void FileList::showEvent(QShowEvent* event) {
    QListWidget::showEvent(event);
    try {
        refresh();
    } catch (const FolderReadError&) {
        clear(); // a folder that went away meanwhile shows as empty
    }
}

void FileList::refresh() {
    if (!stale_)
        return;
    // The pattern is "*" followed by a suffix; "*.*" and "*" list every visible file.
    std::string_view suffix = pattern_;
    if (!suffix.empty() && suffix.front() == '*')
        suffix.remove_prefix(1);
    if (suffix == ".*")
        suffix = {};
    FolderListing listing =
        listFolder(path_, {.suffix = suffix, .foldersThroughLinks = false, .firstParts = false});
    stale_ = false;
    names_ = std::move(listing.files);
    clear();
    for (const std::string& name : names_)
        addItem(QFile::decodeName(QByteArray::fromStdString(name)));
}

} // namespace quillmere
