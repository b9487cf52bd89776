#include "entry_readers.h"

#include "bzip2_data.h"
#include "inflate_data.h"
#include "lzma_data.h"
#include "parallel_inflate.h"

namespace quillmere {

bool hasOwnDecoder(std::uint16_t method) {
    switch (method) {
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

bool hasOwnReader(const CentralEntry& entry) {
    return !entry.encrypted() && hasOwnDecoder(entry.method);
}

std::unique_ptr<EntryData> decoderFor(const DataRange& range, std::uint16_t method, const CentralEntry& entry,
                                      DataBuffers& buffers) {
    switch (method) {
    case 0:
        return std::make_unique<StoredData>(range, buffers);
    case 8:
        if (auto parallel = parallelInflateFor(range, entry.uncompressedSize, buffers.decodeThreads))
            return parallel;
        return std::make_unique<InflateData>(range, buffers);
    case 12:
        return std::make_unique<Bzip2Data>(range, buffers);
    case 14:
    case 95:
        return std::make_unique<LzmaData>(range, method, entry, buffers);
    default:
        return nullptr;
    }
}

std::unique_ptr<EntryData> ownData(const ArchiveFile& file, const CentralEntry& entry, DataBuffers& buffers) {
    if (!hasOwnReader(entry))
        return nullptr;
    return decoderFor(DataRange{&file, entry.dataStart(), entry.dataEnd()}, entry.method, entry, buffers);
}

} // namespace quillmere
