#pragma once

#include "central_directory.h"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace quillmere {

// One archive, opened and its central directory read: what every later stage of its extraction works
// from. Reading it writes nothing.
struct ArchivePlan {
    ArchivePlan() = default;
    ~ArchivePlan();
    ArchivePlan(const ArchivePlan&) = delete;
    ArchivePlan& operator=(const ArchivePlan&) = delete;

    std::string path;
    int fd = -1;         // the archive, open for reading; -1 when it could not be opened
    struct stat st {};   // of the open archive
    std::string failure; // the archive's reason when it cannot be extracted at all ("cannot open: ...")
    ZipDirectory directory;
};

// Opens the archive at path (without blocking on a FIFO or a device, refusing anything but a regular
// file) and reads its directory. Problems of the file or its format end up in failure; opened tells
// whether the file was open when something else was thrown.
// Unflagged names are read in nameEncoding when given.
void readArchivePlan(const std::string& path, ArchivePlan& plan, bool& opened,
                     const std::optional<NameEncoding>& nameEncoding = std::nullopt);

} // namespace quillmere
