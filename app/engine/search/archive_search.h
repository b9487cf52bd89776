#pragma once

#include "folder_listing.h"
#include <atomic>

#include <functional>
#include <string>
#include <vector>

namespace quillmere {

// A folder below the start that could not be read; the walk went on without it.
struct SkippedFolder {
    std::string path;
    int error = 0; // errno
};

struct SearchSummary {
    std::size_t archivesFound = 0;
    std::size_t foldersVisited = 0;
    std::vector<SkippedFolder> skipped;
    bool stopped = false; // the stop flag ended the walk early
};

// Opens a folder for reading. atFd/name as for openat; follow is true only for the start folder.
// Returns a file descriptor, or -errno. Tests replace it to make chosen folders fail.
using FolderOpener = std::function<int(int atFd, const char* name, const std::string& fullPath, bool follow)>;

struct SearchCallbacks {
    // Archives of one folder, as full paths (raw bytes), in list order. Called on the walking thread.
    std::function<void(std::vector<std::string>&& paths)> archivesFound;
    FolderOpener openFolder; // empty: the real file system
    // Threads that read folders ahead of the walk (1: the walk alone). The list is the same either way.
    unsigned threads = 1;
};

// Walks the tree below startFolder and reports every "*.zip" file: the files of a folder first, in
// natural order, then each subfolder's subtree in natural order. An entry is the folder path, "/" unless
// the folder path already ends with one, and the file name. Below the start the walk enters no symbolic
// link, no pseudo file system and no folder twice. Throws FolderReadError when startFolder cannot be read.
SearchSummary searchArchives(const std::string& startFolder, const SearchCallbacks& callbacks,
                             const std::atomic<bool>* stop = nullptr);

} // namespace quillmere
