#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {

// One entry as the central directory describes it, checked against its local header.
struct CentralEntry {
    std::string rawName; // the stored name bytes, up to the first NUL
    std::string name;    // decoded to UTF-8 (flag, Unicode path field, UTF-8, else code page 437)
    std::uint16_t madeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t externalAttributes = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0; // corrected for data in front of the archive
    std::uint64_t dataStart = 0;         // where the entry's compressed data begins
    std::uint64_t dataEnd = 0;           // end of the entry's compressed data
    bool hasModificationTime = false;
    std::int64_t modificationTime = 0; // seconds since 1970 (UTC)
    long modificationNanoseconds = 0;
    bool localNameMatches = true; // the local header holds the same name bytes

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

struct ZipDirectory {
    std::vector<CentralEntry> entries;
    std::uint64_t archiveStart = 0; // bytes in front of the archive that its offsets do not count
};

// Reads the end records and the central directory of the zip archive open on fd, and each entry's local
// header. Entries come back in the order of their local headers (stable for equal offsets). Throws
// ZipFormatError when the file is no zip archive, its directory is damaged, or two entries' data overlap.
ZipDirectory readCentralDirectory(int fd, std::uint64_t fileSize);

} // namespace quillmere
