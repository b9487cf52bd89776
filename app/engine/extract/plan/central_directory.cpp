// Our own reading of a zip archive's directory. The extraction relies on it for what must be decided
// before anything is written: each entry's name (decoded the same in every locale), its type, whether its
// local header agrees with the directory, and whether entries' data overlap (a zip-bomb construction).
// Every number in the archive is hostile: sums are checked for overflow, ranges against the file's end and
// the directory's start, and nothing is allocated from a stated size without a bound. Where the end record
// or the directory cannot be used, the entries are read from their own local headers instead, front to
// back in one pass; a sound directory stays the only account of what the archive holds.
#include "central_directory.h"

#include "entry_name.h"

#include "extract/decode/checksum.h"
#include "extract/decode/stream_end.h"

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
constexpr std::uint32_t kSpanSignature = 0x08074b50;    // starts the first part of a split archive
constexpr std::uint32_t kSpanOneSignature = 0x30304b50; // the same, for a set that became one part
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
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
        damaged("an offset in its records overflows");
    return sum;
}

bool readAt(const ArchiveFile& file, std::uint64_t offset, void* buffer, std::size_t size) {
    return file.readExact(buffer, size, offset);
}

// Where the first local header of a file that starts like a zip lies (after the marker that begins the
// first part of a split archive), or nothing.
std::optional<std::uint64_t> zipStart(const ArchiveFile& file) {
    unsigned char head[8] = {};
    if (!readAt(file, 0, head, std::min<std::uint64_t>(file.size(), 8)) || file.size() < 4)
        return std::nullopt;
    if (le32(head) == kLocalSignature)
        return 0;
    if ((le32(head) == kSpanSignature || le32(head) == kSpanOneSignature) && file.size() >= 8 &&
        le32(head + 4) == kLocalSignature)
        return 4;
    return std::nullopt;
}

// No end record: a file that starts like a zip was cut short, anything else is no zip at all.
[[noreturn]] void notFound(const ArchiveFile& file) {
    if (zipStart(file))
        damaged("no end record");
    throw ZipFormatError(ZipFormatError::Kind::NotZip, "no end record");
}

} // namespace

EndRecord findEndRecord(const ArchiveFile& file) {
    const std::uint64_t fileSize = file.size();
    const std::uint64_t tail = std::min<std::uint64_t>(fileSize, kEndSize + 0xFFFF);
    std::vector<unsigned char> buffer(tail);
    if (tail < kEndSize || !readAt(file, fileSize - tail, buffer.data(), tail))
        notFound(file);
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
        notFound(file);
    const unsigned char* p = buffer.data() + found;
    EndRecord end;
    end.position = fileSize - tail + static_cast<std::uint64_t>(found);
    end.disk = le16(p + 4);
    end.directoryDisk = le16(p + 6);
    end.entries = le16(p + 10);
    end.directorySize = le32(p + 12);
    end.directoryOffset = le32(p + 16);

    // A ZIP64 locator just before the end record; the same bytes inside a stored name are no locator, so
    // it only counts where a ZIP64 end record is found where it points.
    const bool saturated = end.entries == 0xFFFF || end.directorySize == 0xFFFFFFFF ||
                           end.directoryOffset == 0xFFFFFFFF || end.disk == 0xFFFF;
    if (end.position >= 20) {
        unsigned char locator[20];
        if (readAt(file, end.position - 20, locator, 20) && le32(locator) == kZip64LocatorSignature) {
            // The locator counts from the start of its disk (of the whole, in one file).
            const std::optional<std::uint64_t> disk = file.diskStart(le32(locator + 4));
            std::uint64_t stated = ~std::uint64_t{0};
            if (disk && __builtin_add_overflow(*disk, le64(locator + 8), &stated))
                stated = ~std::uint64_t{0};
            unsigned char record[56];
            std::uint64_t position = 0;
            bool found64 = false;
            // The record normally sits just before the locator; data in front shifts what the locator says.
            for (const std::uint64_t candidate :
                 {stated, end.position >= 76 ? end.position - 20 - 56 : stated}) {
                if (candidate <= end.position && end.position - candidate >= 56 &&
                    readAt(file, candidate, record, 56) && le32(record) == kZip64EndSignature) {
                    position = candidate;
                    found64 = true;
                    break;
                }
            }
            if (found64) {
                end.position = position;
                end.disk = le32(record + 16);
                end.directoryDisk = le32(record + 20);
                end.entries = le64(record + 32);
                end.directorySize = le64(record + 40);
                end.directoryOffset = le64(record + 48);
            } else if (stated > end.position) {
                damaged("the ZIP64 locator points past the end of the file");
            } else if (saturated) {
                damaged("the ZIP64 end record is missing");
            }
        }
    }
    return end;
}

namespace {

std::string_view upToNul(const char* bytes, std::size_t length) {
    const void* nul = std::memchr(bytes, 0, length);
    return {bytes, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : length};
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
                bool compressedMarked, bool offsetMarked, std::uint32_t* disk = nullptr) {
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
    if (disk && at + 4 <= field->size)
        *disk = le32(field->data + at);
}

// The Info-ZIP Unicode path field (0x7075): of several, the last whose checksum matches the stored name
// (a writer that renames an entry appends a new one); an empty one names nothing and is passed over.
bool unicodePath(const unsigned char* extra, std::size_t length, std::string_view raw, std::string& out) {
    bool found = false;
    std::optional<std::uint32_t> rawCrc;
    for (std::size_t pos = 0; pos + 4 <= length;) {
        const std::size_t size = le16(extra + pos + 2);
        if (pos + 4 + size > length)
            break;
        const unsigned char* data = extra + pos + 4;
        pos += 4 + size;
        if (le16(data - 4) != 0x7075 || size < 5 || data[0] != 1)
            continue;
        const std::string_view name = upToNul(reinterpret_cast<const char*>(data + 5), size - 5);
        if (name.empty())
            continue;
        if (!rawCrc)
            rawCrc = crc32Update(0, raw.data(), raw.size());
        if (le32(data + 1) != *rawCrc)
            continue;
        out.assign(name);
        found = true;
    }
    return found;
}

// WinZip AES (method 99): version (2), vendor "AE" (2), key strength (1), the method under the cipher (2).
void readAes(CentralEntry& entry, const unsigned char* extra, std::size_t length) {
    if (const auto aes = findExtra(extra, length, 0x9901); aes && aes->size >= 7 && entry.method == 99) {
        entry.aesVersion = static_cast<std::uint8_t>(std::min<unsigned>(le16(aes->data), 255));
        entry.aesStrength = aes->data[4];
        entry.aesMethod = le16(aes->data + 5);
    }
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
    DirectoryReader(const ArchiveFile& file, std::uint64_t start, std::uint64_t size)
        : file_(file), start_(start), size_(size), capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(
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
            if (!readAt(file_, start_ + consumed_ + kept, buffer_.get() + kept,
                        static_cast<std::size_t>(wanted)))
                damaged("the directory cannot be read");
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
    const ArchiveFile& file_;
    std::uint64_t start_, size_;
    std::uint64_t consumed_ = 0;
    // Larger than the largest record (46 bytes and three 16-bit lengths).
    static constexpr std::size_t kBufferSize = 512 * 1024;
    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t bufferPos_ = 0, bufferEnd_ = 0;
};

// The local headers, read through a window of the file: they normally follow each other in the
// directory's order with their entries' data between them, so that where the data are small one read
// brings the headers of many entries (one archive of 100,000 small files: one read a header was 0.3 s
// before anything could be written). A header before the window means the directory is in another order:
// from then on each header is read alone, as is any whose entry's data are too large to leave the next
// header in the window.
class HeaderWindow {
  public:
    static constexpr std::size_t kSize = 64 * 1024;
    static constexpr std::uint64_t kSmallData = kSize / 4;

    explicit HeaderWindow(const ArchiveFile& file) : file_(file) {}

    // size bytes at offset, which the caller has checked lie inside the file.
    bool read(std::uint64_t offset, void* out, std::size_t size, bool smallData) {
        if (length_ > 0 && offset >= start_ && offset - start_ <= length_ &&
            size <= length_ - (offset - start_)) {
            std::memcpy(out, buffer_.data() + (offset - start_), size);
            return true;
        }
        if (length_ > 0 && offset < start_)
            inOrder_ = false;
        if (!inOrder_ || !smallData || size > kSize)
            return readAt(file_, offset, out, size);
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kSize, file_.size() - offset));
        buffer_.resize(kSize);
        if (length < size || !readAt(file_, offset, buffer_.data(), length)) {
            length_ = 0;
            return readAt(file_, offset, out, size);
        }
        start_ = offset;
        length_ = length;
        std::memcpy(out, buffer_.data(), size);
        return true;
    }

  private:
    const ArchiveFile& file_;
    std::vector<unsigned char> buffer_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    bool inOrder_ = true;
};

// Reads the entry's local header in one read (it normally holds the same name as the directory), notes
// whether the names agree, and where the data lies. A header that is missing or unreadable, or data that
// cannot be where the directory says, marks the entry damaged: it fails alone.
void readLocalHeader(const ArchiveFile& file, HeaderWindow& window, const std::string& rawName,
                     std::size_t nameLength, CentralEntry& entry) {
    const std::uint64_t fileSize = file.size();
    const bool smallData = entry.compressedSize < HeaderWindow::kSmallData;
    std::vector<unsigned char>& local = localBuffer();
    local.resize(kLocalSize + nameLength);
    const auto fits = [&](std::uint64_t offset, std::uint64_t length) {
        std::uint64_t end = 0;
        return !__builtin_add_overflow(offset, length, &end) && end <= fileSize;
    };
    if (!fits(entry.localHeaderOffset, local.size()) ||
        !window.read(entry.localHeaderOffset, local.data(), local.size(), smallData) ||
        le32(local.data()) != kLocalSignature) {
        entry.damaged = true;
        return;
    }
    const std::size_t localNameLength = le16(local.data() + 26), localExtraLength = le16(local.data() + 28);
    entry.localMethod = le16(local.data() + 8);
    // The name normally came with the same read; a name of another length is read after the header.
    if (localNameLength != nameLength) {
        local.resize(kLocalSize + localNameLength);
        if (localNameLength > 0 && (!fits(entry.localHeaderOffset, kLocalSize + localNameLength) ||
                                    !window.read(entry.localHeaderOffset + kLocalSize,
                                                 local.data() + kLocalSize, localNameLength, smallData))) {
            entry.damaged = true;
            return;
        }
    }
    const std::string_view localName(reinterpret_cast<const char*>(local.data() + kLocalSize),
                                     localNameLength);
    entry.localNameMatches = upToNul(localName.data(), localName.size()) == rawName;
    entry.localHeaderSize = static_cast<std::uint32_t>(kLocalSize + localNameLength + localExtraLength);
    if (!fits(entry.localHeaderOffset, entry.localHeaderSize) ||
        !fits(entry.localHeaderOffset + entry.localHeaderSize, entry.compressedSize)) {
        entry.damaged = true;
        return;
    }
    // Stored data is the file itself: other sizes are a lie (encryption adds its header and trailer).
    if (entry.method == 0 && !entry.encrypted() && entry.compressedSize != entry.uncompressedSize)
        entry.damaged = true;
}

// Sorts the entries into local-header order: the order of the data in the file, in which libarchive reads
// it too. Most directories are in that order already; the others are sorted through an index (stable for
// equal offsets) and permuted in place, so that sorting costs no copy of the entries.
void sortByOffset(std::vector<CentralEntry>& entries) {
    const auto byOffset = [](const CentralEntry& a, const CentralEntry& b) {
        return a.localHeaderOffset < b.localHeaderOffset;
    };
    if (std::is_sorted(entries.begin(), entries.end(), byOffset))
        return;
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

// The entry's name: UTF-8 when flagged, else its Unicode path field, else its raw bytes, decoded later
// with all the archive's other legacy names.
void readEntryName(NameStore& names, CentralEntry& entry, const std::string& rawName,
                   std::string_view storedName, const unsigned char* extra, std::size_t extraLength) {
    std::string unicode;
    if ((entry.flags & 0x0800) != 0) {
        entry.name = names.keep(rawName);
    } else if (unicodePath(extra, extraLength, storedName, unicode)) {
        entry.name = names.keep(upToNul(unicode.data(), unicode.size()));
    } else {
        entry.name = names.keep(rawName);
        entry.legacyName = true;
    }
}

ZipDirectory readSoundDirectory(const ArchiveFile& file, const EndRecord* found,
                                const std::optional<NameEncoding>& nameEncoding) {
    const std::uint64_t fileSize = file.size();
    const EndRecord end = found ? *found : findEndRecord(file);
    if (end.directorySize > end.position)
        damaged("the directory is larger than the file");
    const std::optional<std::uint64_t> directoryDisk = file.diskStart(end.directoryDisk);
    if (!directoryDisk)
        damaged("the directory is on a part that is not there");
    const std::uint64_t statedStart = checkedAdd(*directoryDisk, end.directoryOffset);
    // Data in front of the archive (a self-extractor stub) shifts every stated offset.
    const std::uint64_t actualStart = end.position - end.directorySize;
    std::uint64_t shift = 0;
    if (actualStart != statedStart) {
        unsigned char sig[4];
        const bool statedOk = statedStart <= fileSize && fileSize - statedStart >= 4 &&
                              readAt(file, statedStart, sig, 4) && le32(sig) == kCentralSignature;
        if (!statedOk && actualStart > statedStart)
            shift = actualStart - statedStart;
    }
    const std::uint64_t start = checkedAdd(statedStart, shift);
    if (checkedAdd(start, end.directorySize) > fileSize)
        damaged("the directory points past the end of the file");

    DirectoryReader directory(file, start, end.directorySize);
    ZipDirectory result;
    result.archiveStart = shift;
    std::vector<CentralEntry>& entries = result.entries;
    // The stated count is a claim: reserve no more than the directory's size could hold, and not too much.
    entries.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({end.entries, end.directorySize / kCentralSize, std::uint64_t{1} << 20})));
    std::string rawName;
    HeaderWindow headers(file);
    while (const unsigned char* peeked = directory.peek(kCentralSize)) {
        if (le32(peeked) != kCentralSignature)
            break;
        if (entries.size() == UINT32_MAX)
            damaged("more entries than any archive holds");
        const std::size_t nameLength = le16(peeked + 28), extraLength = le16(peeked + 30),
                          commentLength = le16(peeked + 32);
        const unsigned char* h = directory.take(kCentralSize + nameLength + extraLength + commentLength);
        if (!h)
            damaged("the directory is cut short");
        CentralEntry entry;
        entry.madeBy = le16(h + 4);
        entry.flags = le16(h + 8);
        entry.method = le16(h + 10);
        entry.crc = le32(h + 16);
        entry.compressedSize = le32(h + 20);
        entry.uncompressedSize = le32(h + 24);
        entry.externalAttributes = le32(h + 38);
        entry.localHeaderOffset = le32(h + 42);
        std::uint32_t disk = le16(h + 34);
        const char* name = reinterpret_cast<const char*>(h + kCentralSize);
        const unsigned char* extra = h + kCentralSize + nameLength;
        rawName = upToNul(name, nameLength);
        entry.storedAsFolder = !rawName.empty() && (rawName.back() == '/' || rawName.back() == '\\');
        if (!extraFieldsFit(extra, extraLength))
            damaged("an extra field in the directory runs past its entry");
        applyZip64(entry, extra, extraLength, entry.uncompressedSize == 0xFFFFFFFF,
                   entry.compressedSize == 0xFFFFFFFF, entry.localHeaderOffset == 0xFFFFFFFF,
                   disk == 0xFFFF ? &disk : nullptr);
        readModificationTime(entry, le16(h + 12), le16(h + 14), extra, extraLength);
        readAes(entry, extra, extraLength);
        readEntryName(result.names, entry, rawName, std::string_view(name, nameLength), extra, extraLength);
        // Offsets count from the start of their disk in a set of parts; one file's writers leave any
        // number there, so it only counts in a set.
        const std::optional<std::uint64_t> diskStart = file.diskStart(file.diskNumbered() ? disk : 0);
        std::uint64_t offset = 0;
        if (!diskStart || __builtin_add_overflow(entry.localHeaderOffset, *diskStart + shift, &offset)) {
            entry.damaged = true;
        } else {
            entry.localHeaderOffset = offset;
            readLocalHeader(file, headers, rawName, nameLength, entry);
        }
        // Data that runs into the central directory is not an entry's.
        if (!entry.damaged && entry.localHeaderOffset < start && entry.dataEnd() > start)
            entry.damaged = true;
        entries.push_back(std::move(entry));
    }
    if (entries.empty() && end.directorySize > 0)
        damaged("the directory is not where the end record says");
    // Some writers store the count modulo 65536; the directory's own size decides.
    if (entries.size() != end.entries && (entries.size() & 0xFFFF) != (end.entries & 0xFFFF))
        damaged("the end record's entry count does not match the directory");
    decodeLegacyNames(result, nameEncoding);

    sortByOffset(entries);
    // Damaged entries' ranges are not used, so they overlap nothing.
    std::uint64_t previousEnd = 0;
    for (const CentralEntry& entry : entries) {
        if (entry.damaged)
            continue;
        if (entry.localHeaderOffset < previousEnd)
            throw ZipFormatError(ZipFormatError::Kind::Overlapping, "entries overlap");
        previousEnd = std::max(previousEnd, entry.dataEnd());
    }
    return result;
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

namespace {

enum class Record { Local, Directory, None };

// Finds the next local header or directory record at or after from, reading forward in pieces: each byte
// of a garbage region is looked at once.
std::pair<Record, std::uint64_t> nextRecord(const ArchiveFile& file, std::uint64_t from) {
    constexpr std::size_t kPiece = 64 * 1024;
    thread_local std::vector<unsigned char> buffer(kPiece + 3);
    for (std::uint64_t at = from; at < file.size() && file.size() - at >= 4;) {
        const ssize_t n = file.read(buffer.data(), buffer.size(), at);
        if (n < 4)
            break;
        const auto length = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i + 4 <= length; ++i) {
            if (buffer[i] != 'P' || buffer[i + 1] != 'K')
                continue;
            const std::uint32_t sig = le32(buffer.data() + i);
            if (sig == kLocalSignature)
                return {Record::Local, at + i};
            if (sig == kCentralSignature || sig == kEndSignature || sig == kZip64EndSignature)
                return {Record::Directory, at + i};
        }
        at += length - 3; // the last three bytes may begin a signature
    }
    return {Record::None, file.size()};
}

// The data descriptor after a stream that ended at dataEnd, when it states what the stream held: with or
// without its signature, with 32- or 64-bit sizes. Its length, or 0 when none matches.
std::size_t matchDescriptor(const ArchiveFile& file, std::uint64_t dataEnd, const StreamEnd& stream) {
    unsigned char d[24] = {};
    const ssize_t n = file.read(d, sizeof d, dataEnd);
    const auto got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    const bool signature = got >= 4 && le32(d) == kDescriptorSignature;
    for (const bool wide : {false, true}) {
        for (const bool withSignature : {true, false}) {
            if (withSignature && !signature)
                continue;
            const std::size_t at = withSignature ? 4 : 0;
            const std::size_t length = at + (wide ? 20 : 12);
            if (got < length || le32(d + at) != stream.crc)
                continue;
            const std::uint64_t compressed = wide ? le64(d + at + 4) : le32(d + at + 4);
            const std::uint64_t uncompressed = wide ? le64(d + at + 12) : le32(d + at + 8);
            if (compressed == stream.compressed && uncompressed == stream.uncompressed)
                return length;
        }
    }
    return 0;
}

// Data that cannot be decoded without its password ends where a data descriptor (with its signature)
// states the compressed size that brings it there. Searched forward once, taking from budget.
std::optional<std::pair<StreamEnd, std::size_t>>
findDescriptor(const ArchiveFile& file, std::uint64_t dataStart, std::uint64_t& budget) {
    constexpr std::size_t kPiece = 64 * 1024;
    thread_local std::vector<unsigned char> buffer(kPiece + 24);
    for (std::uint64_t at = dataStart; at < file.size() && budget > 0;) {
        const ssize_t n = file.read(buffer.data(), buffer.size(), at);
        if (n < 16)
            break;
        const auto length = static_cast<std::size_t>(n);
        const std::size_t scanned = length > 24 ? length - 23 : 1;
        for (std::size_t i = 0; i < scanned && i + 16 <= length; ++i) {
            const unsigned char* d = buffer.data() + i;
            if (d[0] != 'P' || d[1] != 'K' || le32(d) != kDescriptorSignature)
                continue;
            const std::uint64_t compressed = at + i - dataStart;
            if (le32(d + 8) == compressed && compressed <= 0xFFFFFFFF)
                return std::pair{StreamEnd{compressed, le32(d + 12), le32(d + 4)}, std::size_t{16}};
            if (i + 24 <= length && le64(d + 8) == compressed)
                return std::pair{StreamEnd{compressed, le64(d + 16), le32(d + 4)}, std::size_t{24}};
        }
        budget -= std::min<std::uint64_t>(budget, scanned);
        at += scanned;
    }
    return std::nullopt;
}

// Reads the entries from their local headers in file order, for an archive whose end record or directory
// cannot be used. An entry whose data cannot be delimited or runs past the end is damaged; after it, and
// after anything that is no record, the next local header is searched for once. The data of entries of
// unknown size is decoded to find its end, with a budget of a few times the file's size in all, so that
// crafted headers cannot make the work grow faster than the file.
ZipDirectory readLocalHeaders(const ArchiveFile& file, std::string damage,
                              const std::optional<NameEncoding>& nameEncoding) {
    const std::uint64_t fileSize = file.size();
    ZipDirectory result;
    std::uint64_t budget = fileSize > (std::uint64_t{1} << 61) ? ~std::uint64_t{0} : 2 * fileSize + 4096;
    bool metDirectory = false;
    std::vector<unsigned char> header;
    std::string rawName;
    // Only a file that starts like a zip is searched: anything else (a self-extractor's stub, a file
    // that is no archive) could hold the signatures anywhere.
    const std::optional<std::uint64_t> start = zipStart(file);
    if (!start)
        damaged(damage.c_str());
    std::uint64_t pos = *start;
    while (pos < fileSize && fileSize - pos >= 4) {
        unsigned char sig[4];
        if (!readAt(file, pos, sig, 4))
            break;
        if (le32(sig) != kLocalSignature) {
            const auto [record, at] = nextRecord(file, pos);
            if (record == Record::Directory)
                metDirectory = true;
            if (record != Record::Local)
                break;
            pos = at;
        }
        header.resize(kLocalSize);
        if (fileSize - pos < kLocalSize || !readAt(file, pos, header.data(), kLocalSize))
            break;
        const std::size_t nameLength = le16(header.data() + 26), extraLength = le16(header.data() + 28);
        if (fileSize - pos - kLocalSize < nameLength + extraLength)
            break; // the file ends inside the header: nothing to name
        header.resize(kLocalSize + nameLength + extraLength);
        if (!readAt(file, pos + kLocalSize, header.data() + kLocalSize, nameLength + extraLength))
            break;
        if (result.entries.size() == UINT32_MAX)
            break;
        const unsigned char* h = header.data();
        const char* name = reinterpret_cast<const char*>(h + kLocalSize);
        const unsigned char* extra = h + kLocalSize + nameLength;
        CentralEntry entry;
        entry.flags = le16(h + 6);
        entry.method = entry.localMethod = le16(h + 8);
        entry.crc = le32(h + 14);
        entry.compressedSize = le32(h + 18);
        entry.uncompressedSize = le32(h + 22);
        entry.localHeaderOffset = pos;
        entry.localHeaderSize = static_cast<std::uint32_t>(kLocalSize + nameLength + extraLength);
        rawName = upToNul(name, nameLength);
        entry.storedAsFolder = !rawName.empty() && (rawName.back() == '/' || rawName.back() == '\\');
        const bool extraSound = extraFieldsFit(extra, extraLength);
        const std::size_t usableExtra = extraSound ? extraLength : 0;
        // A local ZIP64 field holds both sizes whenever either is marked.
        const bool marked = entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF;
        applyZip64(entry, extra, usableExtra, marked, marked, false);
        readModificationTime(entry, le16(h + 10), le16(h + 12), extra, usableExtra);
        readAes(entry, extra, usableExtra);
        readEntryName(result.names, entry, rawName, std::string_view(name, nameLength), extra, usableExtra);
        const std::uint64_t dataStart = pos + entry.localHeaderSize;
        std::uint64_t next = dataStart; // where to look for the next record
        bool searchNext = true;         // whether that place is only where the search begins
        if ((entry.flags & 0x0008) != 0 && entry.method == 0 && !entry.encrypted() &&
            matchDescriptor(file, dataStart, StreamEnd{}) > 0) {
            // Stored and empty (a folder, an empty file): its descriptor follows at once.
            entry.compressedSize = entry.uncompressedSize = 0;
            entry.crc = 0;
            next = dataStart + matchDescriptor(file, dataStart, StreamEnd{});
            searchNext = false;
        } else if ((entry.flags & 0x0008) != 0) {
            // Sizes come after the data: a stream that marks its end tells where that is.
            std::optional<StreamEnd> stream;
            if (!entry.encrypted())
                stream = findStreamEnd(file, entry.method, entry.flags, dataStart, budget);
            const auto described = entry.encrypted() ? findDescriptor(file, dataStart, budget) : std::nullopt;
            if (described) {
                // Its CRC is checked once it is decrypted.
                entry.compressedSize = described->first.compressed;
                entry.uncompressedSize = described->first.uncompressed;
                entry.crc = described->first.crc;
                next = dataStart + entry.compressedSize + described->second;
                searchNext = false;
            } else if (stream) {
                entry.compressedSize = stream->compressed;
                entry.uncompressedSize = stream->uncompressed;
                entry.crc = stream->crc;
                next = dataStart + stream->compressed;
                const std::size_t descriptor = matchDescriptor(file, next, *stream);
                if (descriptor == 0) {
                    entry.damaged = true; // nothing states what the stream should hold
                } else {
                    next += descriptor;
                    searchNext = false;
                }
            } else {
                entry.damaged = true;
            }
        } else {
            std::uint64_t dataEnd = 0;
            if (!extraSound || __builtin_add_overflow(dataStart, entry.compressedSize, &dataEnd) ||
                dataEnd > fileSize) {
                entry.damaged = true; // cut short, or its sizes cannot be read
            } else {
                next = dataEnd;
                searchNext = false;
                if (entry.method == 0 && !entry.encrypted() && entry.compressedSize != entry.uncompressedSize)
                    entry.damaged = true;
            }
        }
        result.entries.push_back(std::move(entry));
        if (searchNext) {
            const auto [record, at] = nextRecord(file, next);
            if (record == Record::Directory)
                metDirectory = true;
            if (record != Record::Local)
                break;
            pos = at;
        } else {
            pos = next;
        }
    }
    if (damage == "no end record" && !metDirectory)
        damage = "the file ends before its directory";
    if (result.entries.empty())
        damaged(damage.c_str());
    decodeLegacyNames(result, nameEncoding);
    result.damage = std::move(damage);
    return result;
}

} // namespace

ZipDirectory readCentralDirectory(const ArchiveFile& file, const EndRecord* end,
                                  const std::optional<NameEncoding>& nameEncoding) {
    try {
        return readSoundDirectory(file, end, nameEncoding);
    } catch (const ZipFormatError& error) {
        if (error.kind() != ZipFormatError::Kind::Damaged)
            throw;
        return readLocalHeaders(file, error.what(), nameEncoding);
    }
}

} // namespace quillmere
