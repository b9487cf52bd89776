#pragma once

#include "entry_data.h"
#include "extract/plan/archive_file.h"
#include "extract/plan/central_directory.h"

#include <archive.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmere {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// What libarchive reads: the archive from where the archive itself starts, so that data in front of it
// (which shifts every stated offset) is invisible to it, up to end. Reads with pread; no descriptor moves.
class ArchiveWindow {
  public:
    ArchiveWindow(const ArchiveFile& file, std::uint64_t start, std::uint64_t end)
        : file_(file), start_(start), end_(end) {}

    void reset(std::uint64_t start, std::uint64_t end);

    int open(archive* reader);

  private:
    static la_ssize_t read(archive* reader, void* self, const void** buffer);
    static la_int64_t skip(archive*, void* self, la_int64_t request);
    static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence);

    const ArchiveFile& file_;
    std::uint64_t start_;
    std::uint64_t end_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_; // allocated when libarchive is first needed
};

// Entries in the other methods, decompressed by libarchive.
class LibarchiveData : public EntryData {
  public:
    explicit LibarchiveData(archive* reader) : reader_(reader) {}

    Read next(const char*& block, std::size_t& size) override;

  private:
    archive* reader_;
    std::uint64_t delivered_ = 0;
};

// Whether a decoder set up for this entry stays within its memory bound (it reads the entry's header;
// an encrypted entry's is unreadable without its password, and only our own decoders, bounded, read it).
bool decoderFits(const ArchiveFile& file, const CentralEntry& entry);

// libarchive's pass over the archive, opened only when an entry needs it. Its seekable zip reader visits
// the entries in the order of their local headers, the order in which they are asked for here; going back
// (to read an entry again) starts a new pass. An archive read from its local headers has no directory for
// that reader: each entry is read alone, by the streaming reader, from its own bytes.
class LibarchiveCursor {
  public:
    LibarchiveCursor(const ArchiveFile& file, std::uint64_t archiveStart,
                     const std::vector<CentralEntry>& entries, bool alone)
        : window_(file, archiveStart, file.size()), file_(file), entries_(entries), alone_(alone) {}

    // Positions libarchive on the entry at index position (in local-header order); null when it cannot.
    archive* seek(std::size_t position);

    LibarchiveCursor(const LibarchiveCursor&) = delete;
    LibarchiveCursor& operator=(const LibarchiveCursor&) = delete;

  private:
    void restart();

    // libarchive decodes a link's target as it passes the entry, with the decoder and dictionary the entry
    // states; compressed links other than deflate are not passed (links are refused anyway).
    bool passable(const CentralEntry& entry) const;

    ArchiveWindow window_;
    const ArchiveFile& file_;
    const std::vector<CentralEntry>& entries_;
    bool alone_;
    std::unique_ptr<archive, ArchiveFree> reader_;
    bool opened_ = false;
    bool broken_ = false;
    std::size_t visited_ = 0;
};

} // namespace quillmere
