#pragma once

#include "entry_data.h"
#include "extract/plan/central_directory.h"

#include <memory>

namespace quillmere {

// Whether one of our own readers decodes the entry (stored, deflate, bzip2, LZMA, XZ) as it stands; the
// other methods go to libarchive, and encrypted entries need their password first.
bool hasOwnReader(const CentralEntry& entry);

// Whether one of our own decoders reads this method (stored, deflate, bzip2, LZMA, XZ).
bool hasOwnDecoder(std::uint16_t method);

// The decoder for method over range (decrypted on the way when the range has a cipher); null when the
// method is none of ours.
std::unique_ptr<EntryData> decoderFor(const DataRange& range, std::uint16_t method, const CentralEntry& entry,
                                      DataBuffers& buffers);

// The entry's data through one of our own readers, read from file with buffers; null for what is left to
// libarchive.
std::unique_ptr<EntryData> ownData(const ArchiveFile& file, const CentralEntry& entry, DataBuffers& buffers);

} // namespace quillmere
