#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// One entry as the central directory describes it, checked against its local header. Kept small: an
// archive's memory grows by this much plus the name per entry.
struct CentralEntry {
    // Decoded to UTF-8 (flag, Unicode path field, UTF-8, else code page 437); the bytes live in the
    // ZipDirectory's name store.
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
};

// Reads the end records and the central directory of the zip archive open on fd, and each entry's local
// header. Every offset and size is checked against overflow and the file's end, and the directory is read
// in bounded pieces, never allocated whole from what the end record claims. Entries come back in the order of
// their local headers (stable for equal offsets). Throws ZipFormatError when the file is no zip archive, its
// directory is damaged, or two entries' data overlap.
ZipDirectory readCentralDirectory(int fd, std::uint64_t fileSize);

} // namespace quillmere
