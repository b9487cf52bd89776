#pragma once

#include "central_directory.h"
#include "entry_data.h"

#include <memory>

namespace quillmere {

// Whether one of our own readers decodes the entry (stored, deflate, bzip2, LZMA, XZ); the other methods
// and encryption go to libarchive.
bool hasOwnReader(const CentralEntry& entry);

// The entry's data through one of our own readers, read from file with buffers; null for what is left to
// libarchive.
std::unique_ptr<EntryData> ownData(const ArchiveFile& file, const CentralEntry& entry, DataBuffers& buffers);

} // namespace quillmere
