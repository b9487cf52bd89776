#pragma once

#include "archive_file.h"
#include "name_encoding.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One entry as the central directory describes it, checked against its local header. Kept small: an
// archive's memory grows by this much plus the name per entry.
struct CentralEntry {
    // Decoded to UTF-8 (flag, Unicode path field, else the archive's one code page for unflagged names);
    // the bytes live in the ZipDirectory's name store.
    std::string_view name;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0; // corrected for data in front of the archive
    std::int64_t modificationTime = 0;   // seconds since 1970 (UTC)
    std::uint32_t crc = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t modificationNanoseconds = 0;
    std::uint32_t localHeaderSize = 0; // the local header with its name and extra field
    std::uint16_t madeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t localMethod = 0; // as the local header states it (libarchive goes by that one)
    std::uint16_t aesMethod = 0;   // WinZip AES (method 99): the method of the data under the cipher
    std::uint8_t aesVersion = 0;   // WinZip AES: 1 (AE-1, CRC kept) or 2 (AE-2, CRC left 0)
    std::uint8_t aesStrength = 0;  // WinZip AES: 1, 2, 3 for 128, 192, 256-bit keys
    bool hasModificationTime = false;
    bool localNameMatches = true; // the local header holds the same name bytes
    bool storedAsFolder = false;  // the stored name ends with "/" or "\"
    // Its local header is missing or unreadable, or its data cannot be where it says (past the end, a
    // size its method cannot have, cut short): it fails alone ("damaged data"), its range is not used.
    bool damaged = false;
    bool legacyName = false; // no UTF-8 flag and no Unicode path field: read in the archive's code page

    // Where the entry's compressed data begins and ends; checked not to overflow when the entry was read.
    std::uint64_t dataStart() const { return localHeaderOffset + localHeaderSize; }
    std::uint64_t dataEnd() const { return dataStart() + compressedSize; }
    bool encrypted() const { return (flags & 0x0001) != 0 || method == 99; }
    bool isDirectory() const;
    // File type bits from Unix-made archives (S_IFLNK, S_IFCHR...), or 0 when the archive gives none.
    unsigned unixType() const;
    // Permission bits from Unix-made archives, or -1 when the archive gives none.
    int unixPermissions() const;
};

class ZipFormatError : public std::runtime_error {
  public:
    enum class Kind { NotZip, Damaged, Overlapping };
    ZipFormatError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// Names of all entries, in blocks that never move, so that an entry costs its name's bytes and a view.
class NameStore {
  public:
    std::string_view keep(std::string_view name);

  private:
    // Blocks grow from a few kilobytes to a megabyte, so that a small archive costs little.
    static constexpr std::size_t kFirstBlock = 4096, kBlockSize = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t capacity_ = 0, used_ = 0; // of the last block
    std::size_t nextBlock_ = kFirstBlock;
};

struct ZipDirectory {
    NameStore names;
    std::vector<CentralEntry> entries;
    std::uint64_t archiveStart = 0; // bytes in front of the archive that its offsets do not count
    std::string namesReadAs;        // the code page of the unflagged names, when neither CP437 nor UTF-8
    // What was wrong with the end record or the directory, in plain words, when the entries were read
    // from their own local headers instead; empty for a sound directory.
    std::string damage;
};

// The end of central directory record (with its ZIP64 counterpart where there is one).
struct EndRecord {
    std::uint64_t position = 0; // of the (ZIP64) end record that precedes nothing but the rest
    std::uint32_t disk = 0;     // the number of the part that holds it: parts before it belong to the set
    std::uint32_t directoryDisk = 0;
    std::uint64_t entries = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0; // within directoryDisk
};

// Finds the end record. Throws ZipFormatError (NotZip, or Damaged when the file starts like a zip).
EndRecord findEndRecord(const ArchiveFile& file);

// Reads the end records and the central directory of the archive, and each entry's local header. Every
// offset and size is checked against overflow and the file's end, and the directory is read in bounded
// pieces, never allocated whole from what the end record claims. Entries come back in the order of their
// local headers (stable for equal offsets). An entry whose local header is bad or whose data cannot be where
// the directory says is marked damaged. When the end record or the directory cannot be used, the entries are
// read from their local headers in file order, and damage says why. Throws ZipFormatError when the file is
// no zip archive, nothing of it can be read, or two entries' data overlap.
// end: the file's end record when the caller has found it already.
// Unflagged names are read in the imposed encoding, else in the one chosen from all of them.
ZipDirectory readCentralDirectory(const ArchiveFile& file, const EndRecord* end = nullptr,
                                  const std::optional<NameEncoding>& nameEncoding = std::nullopt);

} // namespace quillmere
