#pragma once

#include "archive_file.h"
#include "central_directory.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

// One archive, opened and its central directory read: what every later stage of its extraction works
// from. Reading it writes nothing.
struct ArchivePlan {
    std::string path;
    ArchiveFile file; // the archive (every part of a split one), open for reading; no parts when not opened
    std::string failure; // the archive's reason when it cannot be extracted at all ("cannot open: ...")
    ZipDirectory directory;
};

// Opens one file of an archive for reading, without blocking on a FIFO or a device and refusing anything
// but a regular file: its descriptor (left blocking) and size, or -errno (-EINVAL for a file that is no
// regular file) with the archive's reason in failure.
int openPart(const std::string& path, std::uint64_t& size, std::string& failure);

// Opens the archive at path (without blocking on a FIFO or a device, refusing anything but a regular
// file), and the other parts beside it when it is a split archive (name.z01 ... before name.zip, or
// name.zip.002 ... after name.zip.001), and reads its directory. Problems of the files or their format end
// up in failure; opened tells whether the file was open when something else was thrown.
// Unflagged names are read in nameEncoding when given.
void readArchivePlan(const std::string& path, ArchivePlan& plan, bool& opened,
                     const std::optional<NameEncoding>& nameEncoding = std::nullopt);

} // namespace quillmere
