#pragma once

#include "system/file_id.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// What one folder holds, as the program's lists present it: visible archive files and visible
// subfolders, each sorted in natural order. Names are raw bytes.
struct FolderListing {
    std::vector<std::string> files;   // regular files (or links to them) whose names end with the suffix
    std::vector<std::string> folders; // subfolders; links to folders only when asked for
};

struct ListingOptions {
    std::string_view suffix = ".zip"; // matched case-insensitively
    bool foldersThroughLinks = false; // count a symbolic link to a folder as a subfolder
    // Also "name.zip.001", the first part of a split archive (never its later parts, which are read with
    // it, nor "name.z01": the set's "name.zip" is what is listed).
    bool firstParts = true;
};

// A folder could not be read: "Cannot read folder "PATH": REASON".
class FolderReadError : public std::runtime_error {
  public:
    FolderReadError(std::string path, int error);
    const std::string& path() const { return path_; }
    int error() const { return error_; }

  private:
    std::string path_;
    int error_;
};

// True when name ends with suffix, ignoring ASCII case.
bool hasSuffixIgnoringCase(std::string_view name, std::string_view suffix);

// Reads the open folder fd (not closed). Returns 0, or an errno when the listing failed part-way.
int readFolder(int fd, const ListingOptions& options, FolderListing& out);

// The device and inode of the open folder fd, into id. Asks without syncing with the server (statx with
// AT_STATX_DONT_SYNC): a network or FUSE share answers from what the lookup that opened the folder
// brought, instead of one more round trip a folder. Returns 0, or an errno.
int folderId(int fd, FileId& id);

// Opens the folder at path (following links) and reads it. Throws FolderReadError when it cannot.
FolderListing listFolder(const std::string& path, const ListingOptions& options);

// Joins a folder path and a name with one "/" unless the folder path already ends with one.
std::string joinPath(std::string_view folder, std::string_view name);

} // namespace quillmere
