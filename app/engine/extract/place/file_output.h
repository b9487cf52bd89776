#pragma once

#include "extract/decode/entry_data.h"
#include "extract/plan/central_directory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

namespace quillmere {

// The process's umask, read without changing it.
mode_t processUmask();

// How copying an entry's data into a file ended.
struct CopyResult {
    enum class Ended { Complete, Stopped, ReadFailed, TooLong, WriteFailed };
    Ended ended = Ended::Complete;
    int error = 0; // for WriteFailed
    std::uint64_t written = 0;
    std::uint32_t crc = 0; // CRC-32 of what was written
};

// Copies data into fd block by block, checking stop() before each block. More than expectedSize bytes end
// the copy (TooLong: an archive that lies about a size does not fill the disk). afterBlock, when given,
// hears of every block written (its size and the bytes written so far).
CopyResult copyEntryData(EntryData& data, int fd, std::uint64_t expectedSize,
                         const std::function<bool()>& stop,
                         const std::function<void(std::size_t size, std::uint64_t written)>& afterBlock = {});

// Gives a written file the entry's permission bits (without set-id or sticky bits, within umask) and,
// when asked, its stored modification time: 0 or the errno of the first that failed.
int applyFileAttributes(int fd, const CentralEntry& entry, bool restoreTime, mode_t umask);

} // namespace quillmere
