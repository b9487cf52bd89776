// Our own reading of a zip archive's directory. The extraction relies on it for what must be decided
// before anything is written: each entry's name (decoded the same in every locale), its type, whether its
// local header agrees with the directory, and whether entries' data overlap (a zip-bomb construction).
// Every number in the archive is hostile: sums are checked for overflow, ranges against the file's end and
// the directory's start, and nothing is allocated from a stated size without a bound.
#include "central_directory.h"

#include "entry_name.h"

#include "checksum.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

[[noreturn]] void damaged(const char* what) {
    throw ZipFormatError(ZipFormatError::Kind::Damaged, what);
}

// a + b, or "archive is damaged" when the sum does not fit.
std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        damaged("offset overflows");
    return sum;
}

bool readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// No end record: a file that starts like a zip was cut short, anything else is no zip at all.
[[noreturn]] void notFound(int fd, std::uint64_t fileSize) {
    unsigned char head[4] = {};
    if (fileSize >= 4 && readAt(fd, 0, head, 4) && le32(head) == kLocalSignature)
        damaged("no end of central directory");
    throw ZipFormatError(ZipFormatError::Kind::NotZip, "no end of central directory");
}

struct EndRecord {
    std::uint64_t position = 0; // of the (ZIP64) end record that precedes nothing but the rest
    std::uint64_t entries = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
};

EndRecord findEnd(int fd, std::uint64_t fileSize) {
    const std::uint64_t tail = std::min<std::uint64_t>(fileSize, kEndSize + 0xFFFF);
    std::vector<unsigned char> buffer(tail);
    if (tail < kEndSize || !readAt(fd, fileSize - tail, buffer.data(), tail))
        notFound(fd, fileSize);
    // The last end record whose comment reaches exactly to the end of the file, else the last one found.
    long found = -1;
    for (long i = static_cast<long>(tail - kEndSize); i >= 0; --i) {
        const unsigned char* p = buffer.data() + i;
        if (le32(p) != kEndSignature)
            continue;
        if (found < 0)
            found = i;
        if (static_cast<std::uint64_t>(i) + kEndSize + le16(p + 20) == tail) {
            found = i;
            break;
        }
    }
    if (found < 0)
        notFound(fd, fileSize);
    const unsigned char* p = buffer.data() + found;
    EndRecord end;
    end.position = fileSize - tail + static_cast<std::uint64_t>(found);
    end.entries = le16(p + 10);
    end.directorySize = le32(p + 12);
    end.directoryOffset = le32(p + 16);

    // A ZIP64 locator just before the end record; the same bytes inside a stored name are no locator, so
    // it only counts where a ZIP64 end record is found where it points.
    const bool saturated =
        end.entries == 0xFFFF || end.directorySize == 0xFFFFFFFF || end.directoryOffset == 0xFFFFFFFF;
    if (end.position >= 20) {
        unsigned char locator[20];
        if (readAt(fd, end.position - 20, locator, 20) && le32(locator) == kZip64LocatorSignature) {
            const std::uint64_t stated = le64(locator + 8);
            unsigned char record[56];
            std::uint64_t position = 0;
            bool found64 = false;
            // The record normally sits just before the locator; data in front shifts what the locator says.
            for (const std::uint64_t candidate :
                 {stated, end.position >= 76 ? end.position - 20 - 56 : stated}) {
                if (candidate <= end.position && end.position - candidate >= 56 &&
                    readAt(fd, candidate, record, 56) && le32(record) == kZip64EndSignature) {
                    position = candidate;
                    found64 = true;
                    break;
                }
            }
            if (found64) {
                end.position = position;
                end.entries = le64(record + 32);
                end.directorySize = le64(record + 40);
                end.directoryOffset = le64(record + 48);
            } else if (saturated) {
                damaged("bad ZIP64 end record");
            }
        }
    }
    return end;
}

struct ExtraField {
    const unsigned char* data;
    std::size_t size;
};

// The first extra field with this id. Fields have been checked to fit (extraFieldsFit) before.
std::optional<ExtraField> findExtra(const unsigned char* extra, std::size_t length, std::uint16_t id) {
    for (std::size_t pos = 0; pos + 4 <= length;) {
        const std::size_t size = le16(extra + pos + 2);
        if (pos + 4 + size > length)
            break;
        if (le16(extra + pos) == id)
            return ExtraField{extra + pos + 4, size};
        pos += 4 + size;
    }
    return std::nullopt;
}

// An extra field whose stated size runs past the extra area is damage (a trailing stub of fewer than four
// bytes is padding some writers leave).
bool extraFieldsFit(const unsigned char* extra, std::size_t length) {
    std::size_t pos = 0;
    while (pos + 4 <= length) {
        const std::size_t size = le16(extra + pos + 2);
        if (pos + 4 + size > length)
            return false;
        pos += 4 + size;
    }
    return true;
}

// Applies the ZIP64 extra field (id 1) to the fields the directory marked with all ones, in their order.
void applyZip64(CentralEntry& entry, const unsigned char* extra, std::size_t length, bool sizeMarked,
                bool compressedMarked, bool offsetMarked) {
    const std::optional<ExtraField> field = findExtra(extra, length, 0x0001);
    if (!field)
        return;
    std::size_t at = 0;
    auto take = [&](std::uint64_t& value) {
        if (at + 8 <= field->size) {
            value = le64(field->data + at);
            at += 8;
        }
    };
    if (sizeMarked)
        take(entry.uncompressedSize);
    if (compressedMarked)
        take(entry.compressedSize);
    if (offsetMarked)
        take(entry.localHeaderOffset);
}

// The Info-ZIP Unicode path field (0x7075), when its checksum matches the stored name.
bool unicodePath(const unsigned char* extra, std::size_t length, std::string_view raw, std::string& out) {
    const std::optional<ExtraField> field = findExtra(extra, length, 0x7075);
    if (!field || field->size < 5 || field->data[0] != 1)
        return false;
    if (le32(field->data + 1) != crc32Update(0, raw.data(), raw.size()))
        return false;
    out.assign(reinterpret_cast<const char*>(field->data + 5), field->size - 5);
    return true;
}

// A DOS date and time as local time. mktime reads the time zone file again on every call, so the start
// of each local hour is converted once and kept (the zone's offset changes only on the hour), and the
// minutes and seconds are added to it.
std::optional<std::time_t> dosLocalTime(std::uint16_t dosDate, std::uint16_t dosTime) {
    struct Hour {
        std::uint32_t key = ~0u;
        std::time_t start = 0;
        bool valid = false;
    };
    thread_local std::array<Hour, 64> hours;
    const std::uint32_t key = static_cast<std::uint32_t>(dosDate) << 5 | ((dosTime >> 11) & 0x1F);
    Hour& hour = hours[key % hours.size()];
    if (hour.key != key) {
        struct tm local {};
        local.tm_year = ((dosDate >> 9) & 0x7F) + 80;
        local.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
        local.tm_mday = dosDate & 0x1F;
        local.tm_hour = (dosTime >> 11) & 0x1F;
        local.tm_isdst = -1;
        hour.start = mktime(&local);
        hour.valid = hour.start != static_cast<std::time_t>(-1);
        hour.key = key;
    }
    if (!hour.valid)
        return std::nullopt;
    return hour.start + ((dosTime >> 5) & 0x3F) * 60 + (dosTime & 0x1F) * 2;
}

// The modification time: Info-ZIP's Unix time (0x5455), NTFS's (0x000a) or Info-ZIP's old Unix field
// (0x5855, UTC) where present, in that order, else the MS-DOS date and time, which are local time.
void readModificationTime(CentralEntry& entry, std::uint16_t dosTime, std::uint16_t dosDate,
                          const unsigned char* extra, std::size_t length) {
    if (const auto unixTime = findExtra(extra, length, 0x5455);
        unixTime && unixTime->size >= 5 && (unixTime->data[0] & 1) != 0) {
        entry.modificationTime = static_cast<std::int32_t>(le32(unixTime->data + 1));
        entry.hasModificationTime = true;
        return;
    }
    if (const auto ntfs = findExtra(extra, length, 0x000a);
        ntfs && ntfs->size >= 32 && le16(ntfs->data + 4) == 1 && le16(ntfs->data + 6) >= 24) {
        const std::uint64_t ticks = le64(ntfs->data + 8); // 100 ns since 1601
        constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
        if (ticks >= kEpochTicks) {
            entry.modificationTime = static_cast<std::int64_t>((ticks - kEpochTicks) / 10000000);
            entry.modificationNanoseconds =
                static_cast<std::uint32_t>((ticks - kEpochTicks) % 10000000 * 100);
            entry.hasModificationTime = true;
            return;
        }
    }
    if (const auto oldUnix = findExtra(extra, length, 0x5855); oldUnix && oldUnix->size >= 8) {
        entry.modificationTime = static_cast<std::int32_t>(le32(oldUnix->data + 4));
        entry.hasModificationTime = true;
        return;
    }
    if (dosDate == 0)
        return;
    if (const std::optional<std::time_t> seconds = dosLocalTime(dosDate, dosTime)) {
        entry.modificationTime = *seconds;
        entry.hasModificationTime = true;
    }
}

// One buffer per thread for local headers, so that a million entries cost no million allocations.
std::vector<unsigned char>& localBuffer() {
    thread_local std::vector<unsigned char> buffer;
    return buffer;
}

std::string_view upToNul(const char* bytes, std::size_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    return {bytes, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : length};
}

} // namespace

bool CentralEntry::isDirectory() const {
    if (storedAsFolder)
        return true;
    const unsigned type = unixType();
    if (type != 0)
        return type == S_IFDIR;
    const unsigned host = madeBy >> 8;
    const bool dosAttributes = host == 0 || host == 6 || host == 10 || host == 11 || host == 14;
    return dosAttributes && (externalAttributes & 0x10) != 0;
}

unsigned CentralEntry::unixType() const {
    const unsigned host = madeBy >> 8;
    if (host != 3 && host != 19) // Unix, OS X
        return 0;
    return (externalAttributes >> 16) & S_IFMT;
}

int CentralEntry::unixPermissions() const {
    const unsigned host = madeBy >> 8;
    const unsigned mode = externalAttributes >> 16;
    if ((host != 3 && host != 19) || mode == 0)
        return -1;
    return static_cast<int>(mode & 07777);
}

namespace {

// The central directory, read front to back in pieces of bounded size: a stated size of gigabytes costs
// no more memory than a small one, and a directory that is not what it claims stops at its first bad
// record.
class DirectoryReader {
  public:
    // No record is larger than the directory, so a small directory needs no larger buffer.
    DirectoryReader(int fd, std::uint64_t start, std::uint64_t size)
        : fd_(fd), start_(start), size_(size), capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   kBufferSize, std::max<std::uint64_t>(size, 1)))),
          buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_)) {}

    // The next `length` bytes, which stay valid until the next call; null past the directory's end.
    const unsigned char* take(std::size_t length) {
        if (length > size_ - consumed_)
            return nullptr;
        if (length > bufferEnd_ - bufferPos_) {
            const std::size_t kept = bufferEnd_ - bufferPos_;
            std::memmove(buffer_.get(), buffer_.get() + bufferPos_, kept);
            const std::uint64_t wanted = std::min<std::uint64_t>(capacity_ - kept, size_ - consumed_ - kept);
            if (!readAt(fd_, start_ + consumed_ + kept, buffer_.get() + kept,
                        static_cast<std::size_t>(wanted)))
                damaged("cannot read the central directory");
            bufferPos_ = 0;
            bufferEnd_ = kept + static_cast<std::size_t>(wanted);
        }
        const unsigned char* at = buffer_.get() + bufferPos_;
        bufferPos_ += length;
        consumed_ += length;
        return at;
    }
    // Looks at the next `length` bytes without taking them.
    const unsigned char* peek(std::size_t length) {
        const unsigned char* at = take(length);
        if (at) {
            bufferPos_ -= length;
            consumed_ -= length;
        }
        return at;
    }

  private:
    int fd_;
    std::uint64_t start_, size_;
    std::uint64_t consumed_ = 0;
    // Larger than the largest record (46 bytes and three 16-bit lengths).
    static constexpr std::size_t kBufferSize = 512 * 1024;
    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t bufferPos_ = 0, bufferEnd_ = 0;
};

// Reads the entry's local header in one read (it normally holds the same name as the directory), notes
// whether the names agree, and where the data lies.
void readLocalHeader(int fd, std::uint64_t fileSize, const std::string& rawName, std::size_t nameLength,
                     CentralEntry& entry) {
    std::vector<unsigned char>& local = localBuffer();
    local.resize(kLocalSize + nameLength);
    if (checkedAdd(entry.localHeaderOffset, local.size()) > fileSize ||
        !readAt(fd, entry.localHeaderOffset, local.data(), local.size()) ||
        le32(local.data()) != kLocalSignature)
        damaged("bad local header");
    const std::size_t localNameLength = le16(local.data() + 26), localExtraLength = le16(local.data() + 28);
    entry.localMethod = le16(local.data() + 8);
    // The name normally came with the same read; a name of another length is read after the header.
    if (localNameLength != nameLength) {
        local.resize(kLocalSize + localNameLength);
        if (localNameLength > 0 &&
            (checkedAdd(entry.localHeaderOffset, kLocalSize + localNameLength) > fileSize ||
             !readAt(fd, entry.localHeaderOffset + kLocalSize, local.data() + kLocalSize, localNameLength)))
            damaged("bad local header");
    }
    const std::string_view localName(reinterpret_cast<const char*>(local.data() + kLocalSize),
                                     localNameLength);
    entry.localNameMatches = upToNul(localName.data(), localName.size()) == rawName;
    entry.localHeaderSize = static_cast<std::uint32_t>(kLocalSize + localNameLength + localExtraLength);
    if (checkedAdd(checkedAdd(entry.localHeaderOffset, entry.localHeaderSize), entry.compressedSize) >
        fileSize)
        damaged("entry data beyond the end of the archive");
}

} // namespace

std::string_view NameStore::keep(std::string_view name) {
    if (name.empty())
        return {};
    if (name.size() > capacity_ - used_) {
        // A name larger than a block gets a block of its own.
        capacity_ = std::max(nextBlock_, name.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
        used_ = 0;
        nextBlock_ = std::min(kBlockSize, nextBlock_ * 2);
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, name.data(), name.size());
    used_ += name.size();
    return {at, name.size()};
}

ZipDirectory readCentralDirectory(int fd, std::uint64_t fileSize) {
    const EndRecord end = findEnd(fd, fileSize);
    if (end.directorySize > end.position)
        damaged("central directory larger than the archive");
    // Data in front of the archive (a self-extractor stub) shifts every stated offset.
    const std::uint64_t actualStart = end.position - end.directorySize;
    std::uint64_t shift = 0;
    if (actualStart != end.directoryOffset) {
        unsigned char sig[4];
        const bool statedOk = end.directoryOffset <= fileSize && fileSize - end.directoryOffset >= 4 &&
                              readAt(fd, end.directoryOffset, sig, 4) && le32(sig) == kCentralSignature;
        if (!statedOk && actualStart > end.directoryOffset)
            shift = actualStart - end.directoryOffset;
    }
    const std::uint64_t start = checkedAdd(end.directoryOffset, shift);
    if (checkedAdd(start, end.directorySize) > fileSize)
        damaged("central directory beyond the end of the archive");

    DirectoryReader directory(fd, start, end.directorySize);
    ZipDirectory result;
    result.archiveStart = shift;
    std::vector<CentralEntry>& entries = result.entries;
    // The stated count is a claim: reserve no more than the directory's size could hold, and not too much.
    entries.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({end.entries, end.directorySize / kCentralSize, std::uint64_t{1} << 20})));
    std::string rawName;
    while (const unsigned char* peeked = directory.peek(kCentralSize)) {
        if (le32(peeked) != kCentralSignature)
            break;
        if (entries.size() == UINT32_MAX)
            damaged("more entries than any archive holds");
        const std::size_t nameLength = le16(peeked + 28), extraLength = le16(peeked + 30),
                          commentLength = le16(peeked + 32);
        const unsigned char* h = directory.take(kCentralSize + nameLength + extraLength + commentLength);
        if (!h)
            damaged("central directory entry cut short");
        CentralEntry entry;
        entry.madeBy = le16(h + 4);
        entry.flags = le16(h + 8);
        entry.method = le16(h + 10);
        entry.crc = le32(h + 16);
        entry.compressedSize = le32(h + 20);
        entry.uncompressedSize = le32(h + 24);
        entry.externalAttributes = le32(h + 38);
        entry.localHeaderOffset = le32(h + 42);
        const char* name = reinterpret_cast<const char*>(h + kCentralSize);
        const unsigned char* extra = h + kCentralSize + nameLength;
        rawName = upToNul(name, nameLength);
        entry.storedAsFolder = !rawName.empty() && (rawName.back() == '/' || rawName.back() == '\\');
        if (!extraFieldsFit(extra, extraLength))
            damaged("extra field runs past its entry");
        applyZip64(entry, extra, extraLength, entry.uncompressedSize == 0xFFFFFFFF,
                   entry.compressedSize == 0xFFFFFFFF, entry.localHeaderOffset == 0xFFFFFFFF);
        entry.localHeaderOffset = checkedAdd(entry.localHeaderOffset, shift);
        readModificationTime(entry, le16(h + 12), le16(h + 14), extra, extraLength);
        if (const auto aes = findExtra(extra, extraLength, 0x9901);
            aes && aes->size >= 7 && entry.method == 99) {
            // Version (2), vendor "AE" (2), key strength (1), the method under the cipher (2).
            entry.aesVersion = static_cast<std::uint8_t>(std::min<unsigned>(le16(aes->data), 255));
            entry.aesStrength = aes->data[4];
            entry.aesMethod = le16(aes->data + 5);
        }
        std::string unicode;
        if ((entry.flags & 0x0800) != 0)
            entry.name = result.names.keep(rawName);
        else if (unicodePath(extra, extraLength, std::string_view(name, nameLength), unicode))
            entry.name = result.names.keep(upToNul(unicode.data(), unicode.size()));
        else
            entry.name = result.names.keep(decodeLegacyName(rawName));
        readLocalHeader(fd, fileSize, rawName, nameLength, entry);
        // Data that runs into the central directory is not an entry's.
        if (entry.localHeaderOffset < start && entry.dataEnd() > start)
            damaged("entry data runs into the central directory");
        entries.push_back(std::move(entry));
    }
    // Some writers store the count modulo 65536; the directory's own size decides.
    if (entries.size() != end.entries && (entries.size() & 0xFFFF) != (end.entries & 0xFFFF))
        damaged("entry count does not match the central directory");

    // Local-header order: the order of the data in the file, in which libarchive reads it too. Most
    // directories are in that order already; the others are sorted through an index (stable for equal
    // offsets) and permuted in place, so that sorting costs no copy of the entries.
    const auto byOffset = [](const CentralEntry& a, const CentralEntry& b) {
        return a.localHeaderOffset < b.localHeaderOffset;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), byOffset)) {
        std::vector<std::uint32_t> order(entries.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return entries[a].localHeaderOffset != entries[b].localHeaderOffset
                       ? entries[a].localHeaderOffset < entries[b].localHeaderOffset
                       : a < b;
        });
        // Position i receives entry order[i]; follow each cycle once, marking done places by their own index.
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            if (order[i] == i)
                continue;
            CentralEntry held = std::move(entries[i]);
            std::uint32_t at = i;
            while (order[at] != i) {
                const std::uint32_t from = order[at];
                entries[at] = std::move(entries[from]);
                order[at] = at;
                at = from;
            }
            entries[at] = std::move(held);
            order[at] = at;
        }
    }
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].localHeaderOffset < entries[i - 1].dataEnd())
            throw ZipFormatError(ZipFormatError::Kind::Overlapping, "entries overlap");
    return result;
}

} // namespace quillmere
