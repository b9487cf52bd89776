#pragma once

#include "archive_extractor.h"
#include "extract/plan/clash_preview.h"
#include "extract/report/batch_report.h"
#include "system/thread_count.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class DiskObserver;
class PasswordBook;

// What to do when some files of the batch would take new names.
enum class ClashChoice {
    Continue,   // write them under the new names
    OwnFolders, // extract each archive into a new folder of its own, named after it
    Cancel,     // write nothing
};

struct ExtractionJobInput {
    std::vector<std::string> archives; // in list order
    std::string destination;
    unsigned threads = 1; // 1: each archive read and written on the calling thread alone
    // Bounds of what other threads may have decompressed ahead of the extraction.
    // 0: a quarter of the descriptor limit (each file ahead holds one), from 256 up to 2048. Many files
    // ahead make large groups for each flush of the disk.
    std::size_t maxFilesAhead = 0;
    std::uint64_t maxBytesAhead = std::uint64_t{1} << 30;
    // Archives of at least this many entries have their files linked by threads of their own, the others
    // by the extraction itself: an archive's links must be done before its end, and for a handful of
    // files handing them over costs more than it saves (10,000 archives of three files: 15 s against 6.5 s
    // on 15 loaded cores; one of 100,000 files: 2.1 s against 2.3–3.0 s).
    std::size_t placeFrom = 64;
    PasswordBook* passwords = nullptr;        // passwords known before the run; else it starts with none
    std::optional<NameEncoding> nameEncoding; // imposed on unflagged names; else chosen per archive
    // The answer to clashes decided beforehand: the run looks for them, and answers them so without asking.
    std::optional<ClashChoice> clashChoice;
    bool restoreTimes = true; // the stored modification times (else the time of extraction)
    // Each file's data reach the disk before its name, and the names before the run ends. Off only to
    // measure what that costs.
    bool flush = true;
    DiskObserver* diskObserver = nullptr; // hears of every write, flush and link (a seam for tests)
    // How many bytes of one entry pass between reports of the progress inside it.
    std::uint64_t progressStep = kProgressStep;
};

struct ExtractionJobCallbacks {
    // Archive i is next. Like every callback here, called on the extracting thread, which it holds up.
    std::function<void(std::size_t archive)> archiveStarting;
    // The run's progress as the bar shows it: i + the fraction of archive i's bytes done (below i + 1),
    // exactly i + 1 once it is done; it never goes back. At most a thousand reports within an archive.
    std::function<void(double value)> progress;
    // Archive i is done (in list order), with its outcome as the report keeps it.
    std::function<void(std::size_t archive, const ArchiveOutcome& outcome)> archiveDone;
    std::function<PasswordAnswer(const PasswordRequest& request)> askPassword;
    // Before anything is written: some files would take new names; what to do (asked when no choice was
    // made beforehand). Without either, clashes are not looked for: files take new names as they come.
    std::function<ClashChoice(const ClashPreview& preview)> clashesFound;
    const std::atomic<bool>* stop = nullptr;
    // Read when the run was stopped: set, the names it gave still go onto the disk before it returns
    // (the program goes on and reports what was done); else it returns at once (the program ends).
    const std::atomic<bool>* flushWhenStopped = nullptr;
};

struct ExtractionJobResult {
    BatchReport report;
    // The destination could not be opened (the run ended there), or what was written could not be
    // brought onto the disk at the end.
    std::string destinationFailure;
    bool stopped = false;
    bool cancelled = false;         // clashes were found and the user chose to write nothing
    std::size_t clashes = 0;        // files the preview found would take new names
    double previewSeconds = 0;      // how long looking for them took
    std::size_t peakFilesAhead = 0; // the most files decompressed ahead at once
    std::uint64_t peakBytesAhead = 0;
};

// Extracts the archives one after another into the destination through zip, with the window's options:
// archives are committed in list order, entry by entry, and the names, files and report are those of one
// thread whatever the thread count. Nothing escapes it but the result.
ExtractionJobResult runExtractionJob(ArchiveExtractor& zip, const ExtractionJobInput& input,
                                     const ExtractionJobCallbacks& callbacks);

} // namespace quillmere
