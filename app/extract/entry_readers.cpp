/*
 * Picks a decoder by an entry's compression method number. ownData() asks hasOwnReader() first, so
 * an encrypted entry gets null whatever its method.
 */
#include "entry_readers.h"

#include "bzip2_data.h"
#include "inflate_data.h"
#include "lzma_data.h"

namespace quillmere {

bool hasOwnReader(const CentralEntry& entry) {
    if (entry.encrypted())
        return false;
    switch (entry.method) {
    case 0:
    case 8:
    case 12:
    case 14:
    case 95:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<EntryData> ownData(const ArchiveFile& file, const CentralEntry& entry, DataBuffers& buffers) {
    if (!hasOwnReader(entry))
        return nullptr;
    switch (entry.method) {
    case 0:
        return std::make_unique<StoredData>(file, entry, buffers);
    case 8:
        return std::make_unique<InflateData>(file, entry, buffers);
    case 12:
        return std::make_unique<Bzip2Data>(file, entry, buffers);
    // Only 14 and 95 get here; a method newly accepted by hasOwnReader() needs its own case, or it
    // would be read as these.
    default:
        return std::make_unique<LzmaData>(file, entry, buffers);
    }
}

} // namespace quillmere
