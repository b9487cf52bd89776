/*
 * Copies an entry's decoded blocks into an open descriptor, counting and checksumming them, and
 * sets the file's mode and time through the same descriptor. The attributes belong after the copy,
 * since a later write would change the modification time again. Nothing here compares the CRC or
 * notices a short entry: the caller has to judge both from the result.
 */
#include "file_output.h"

#include "extract/decode/checksum.h"
#include "system/file_blocks.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

mode_t processUmask() {
    // umask() cannot be read without being set, which would race with other threads.
    FILE* status = std::fopen("/proc/self/status", "re");
    // Stays in force when the status file cannot be opened or has no Umask line.
    mode_t mask = 022;
    if (!status)
        return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

int applyFileAttributes(int fd, const CentralEntry& entry, bool restoreTime, mode_t umask) {
    const int permissions = entry.unixPermissions();
    // The mask 0777 drops the setuid, setgid and sticky bits: 04775 under umask 022 becomes 0755.
    // A negative value takes 0666, so 0644.
    const mode_t mode = (permissions < 0 ? 0666 : static_cast<mode_t>(permissions) & 0777) & ~umask;
    int error = fchmod(fd, mode) == 0 ? 0 : errno;
    if (restoreTime && entry.hasModificationTime) {
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<std::time_t>(entry.modificationTime),
                                           static_cast<long>(entry.modificationNanoseconds)}};
        // Tried even when fchmod failed; the first error is the one returned.
        if (futimens(fd, times) != 0 && error == 0)
            error = errno;
    }
    return error;
}

CopyResult copyEntryData(EntryData& data, int fd, std::uint64_t expectedSize,
                         const std::function<bool()>& stop,
                         const std::function<void(std::size_t size, std::uint64_t written)>& afterBlock) {
    CopyResult result;
    // A decoder that checksums on its own threads spares this thread a pass over every byte.
    const bool decoderCrc = data.producedCrc().has_value();
    for (;;) {
        if (stop()) {
            result.ended = CopyResult::Ended::Stopped;
            return result;
        }
        const char* block = nullptr;
        std::size_t size = 0;
        const EntryData::Read r = data.next(block, size);
        if (r == EntryData::Read::End) {
            if (decoderCrc)
                result.crc = data.producedCrc().value_or(0);
            return result;
        }
        if (r == EntryData::Read::Failed) {
            result.ended = CopyResult::Ended::ReadFailed;
            return result;
        }
        // Checked before writing, so written never passes expectedSize and the subtraction cannot
        // wrap. With 10 expected and 8 written, a block of 3 ends the copy with 8 in the file.
        if (size > expectedSize - result.written) {
            result.ended = CopyResult::Ended::TooLong;
            return result;
        }
        if (const int error = writeAll(fd, block, size); error != 0) {
            result.ended = CopyResult::Ended::WriteFailed;
            result.error = error;
            return result;
        }
        if (!decoderCrc)
            result.crc = crc32Update(result.crc, block, size);
        result.written += size;
        if (afterBlock)
            afterBlock(size, result.written);
    }
}

} // namespace quillmere
