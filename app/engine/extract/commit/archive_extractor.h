#pragma once

#include "extract/decode/password_book.h"
#include "extract/plan/name_encoding.h"
#include "extract/report/archive_outcome.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere {

// The destination folder could not be opened: nothing of the archive was written.
class DestinationError : public std::runtime_error {
  public:
    DestinationError(std::string path, int error);
    const std::string& path() const { return path_; }
    int error() const { return error_; }

  private:
    std::string path_;
    int error_;
};

class DiskFlush;
class EntryPreparer;
class FolderIndexCache;
class PasswordBook;
class Placer;

// An encrypted entry that none of the run's passwords opens: the window asks for one.
struct PasswordRequest {
    std::string archive;      // path
    std::string entry;        // name in the archive
    bool wrongBefore = false; // the password just entered did not open it
};
struct PasswordAnswer {
    enum class Choice { Ok, SkipArchive, SkipAll };
    Choice choice = Choice::SkipAll;
    SecretString password; // for Ok
};

// Bytes of one entry between reports of the progress inside it: a step of the bar on a large entry, and
// few enough reports that the extracting thread does not notice them.
inline constexpr std::uint64_t kProgressStep = std::uint64_t{8} << 20;

struct ExtractionHooks {
    // Bytes of the archive's entries done so far and in all; called now and then on the extracting thread:
    // after each entry, and inside a large one every progressStep bytes written (or compared).
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::uint64_t progressStep = kProgressStep;
    const std::atomic<bool>* stop = nullptr; // checked between entries and inside copy loops
    // The run's passwords, and where to ask for another one (on the extracting thread). Without a book,
    // encrypted entries are reported "password needed".
    PasswordBook* passwords = nullptr;
    std::function<PasswordAnswer(const PasswordRequest& request)> askPassword;
    // Where a batch is read ahead on other threads: this archive's plan and prepared files, by its index
    // in the batch. Without it, the archive is read here alone.
    EntryPreparer* preparer = nullptr;
    std::size_t archiveIndex = 0;
    // The batch's knowledge of the destination's folders, kept from one archive to the next.
    FolderIndexCache* folderIndexes = nullptr;
    // Imposed on the archive's unflagged names; else the archive's own code page is chosen from them.
    std::optional<NameEncoding> nameEncoding;
    // The destination, opened once for the batch (borrowed): every archive writes through it. Without it,
    // the destination is opened by its path.
    int destinationFd = -1;
    // Where files wait for the disk before their links. Without it nothing is flushed.
    DiskFlush* flush = nullptr;
    // Threads that link files under the names the extraction chose. Without it, each is linked in turn.
    Placer* placer = nullptr;
    std::size_t placeFrom = 0; // ...for archives of at least this many entries
    // Threads one large entry may be decoded on (the run's thread count).
    unsigned decodeThreads = 1;
};

// The seam between the batch handler and the zip engine: two options, two paths, one extraction.
class ArchiveExtractor {
  public:
    virtual ~ArchiveExtractor() = default;

    // Recreate the folders stored in the archive (off: every file lands in the destination itself).
    virtual void setRecreateFolders(bool on) = 0;
    // Restore the modification times stored in the archive (off: files get the time of extraction).
    virtual void setRestoreTimes(bool on) = 0;
    virtual void setDestination(const std::string& folder) = 0;
    virtual void setArchivePath(const std::string& archive) = 0;

    // Extracts the archive into the destination. Throws DestinationError when the destination folder
    // cannot be opened; every other problem is in the outcome.
    virtual ArchiveOutcome extract(const ExtractionHooks& hooks) = 0;
};

} // namespace quillmere
