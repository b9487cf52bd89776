#include "extraction_job.h"

#include "entry_preparer.h"
#include "extract/decode/password_book.h"
#include "extract/place/disk_flush.h"
#include "extract/place/file_output.h"
#include "extract/place/folder_index.h"
#include "extract/place/placer.h"
#include "system/open_path.h"
#include "system/unique_fd.h"
#include "thread_policy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

// Threads that link the files into place, each into folders of its own at a time (a link takes its
// folder's lock in the kernel). One archive of 100,000 files in 1,000 folders, seven preparing threads
// (--no-flush, load 2-6): 1.5-1.7 s with six, 1.5-2.7 s with three; with three threads all linking into
// the same folders, 1.7-1.8 s with three or six, a third of their time spinning on its lock.
constexpr unsigned kMaxPlacing = 6;
// Files handed to them and not yet linked, each an open descriptor (and at most one more for its
// folder), on top of the files decompressed ahead: 100,000 files in 1,000 folders took as long with 1,024
// (1.4-2.3 s, six threads, load 2-6) as with 256.
constexpr std::size_t kMaxPlacingFiles = 256;

std::size_t defaultFilesAhead(unsigned threads) {
    // On one thread the extraction writes the files ahead itself between its links: groups beyond 256 only
    // make each flush longer (100,000 small files: 12 s with 256 ahead, 46 s with 2,048).
    if (threads <= 1)
        return 256;
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 256;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 256, 2048);
}

} // namespace

ExtractionJobResult runExtractionJob(ArchiveExtractor& zip, const ExtractionJobInput& input,
                                     const ExtractionJobCallbacks& callbacks) {
    ExtractionJobResult result;
    PasswordBook ownPasswords; // this run's only; wiped when it ends
    PasswordBook& passwords = input.passwords ? *input.passwords : ownPasswords;
    const auto stopped = [&] { return callbacks.stop && callbacks.stop->load(std::memory_order_relaxed); };
    // A failed password try, or a file read again after being compared, does its bytes again: the bar
    // waits meanwhile rather than going back.
    double reported = -1;
    const auto report = [&](double value) {
        if (value <= reported)
            return;
        reported = value;
        if (callbacks.progress)
            callbacks.progress(value);
    };

    // Clashes are looked for before anything is written (and before other threads prepare anything).
    std::vector<std::string> ownFolders; // per archive, with "One Folder per Archive"
    const bool lookForClashes = callbacks.clashesFound || input.clashChoice.has_value();
    if (lookForClashes && !input.archives.empty()) {
        const auto previewStart = std::chrono::steady_clock::now();
        ClashPreview preview = previewClashes(input.archives, input.destination, std::max(1u, input.threads),
                                              input.nameEncoding, callbacks.stop);
        if (stopped()) {
            result.stopped = true;
            return result;
        }
        result.clashes = preview.clashes.size();
        result.previewSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - previewStart).count();
        if (!preview.clashes.empty()) {
            const ClashChoice choice =
                input.clashChoice ? *input.clashChoice : callbacks.clashesFound(preview);
            if (stopped()) {
                result.stopped = true;
                return result;
            }
            if (choice == ClashChoice::Cancel) {
                result.cancelled = true;
                return result;
            }
            if (choice == ClashChoice::OwnFolders)
                ownFolders = std::move(preview.ownFolders);
        }
    }

    // The destination is opened once, and every archive writes through this descriptor: the folder cannot
    // be swapped under the run. A chosen path that is a link to a folder names that folder (the folder
    // lists open links as folders), so it is followed here, once, at the start.
    UniqueFd destination;
    if (!input.archives.empty()) {
        destination.reset(openPath(input.destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!destination) {
            result.destinationFailure = DestinationError(input.destination, -destination.get()).what();
            return result;
        }
    }
    DiskFlush flush(destination.get(), input.flush, input.diskObserver, callbacks.stop);
    std::unique_ptr<EntryPreparer> preparer;
    if (destination) {
        EntryPreparer::Settings settings;
        // As many as the batch's shape makes worth it (thread_policy.h). On one thread, the extraction
        // writes small files ahead itself, so that one flush of the disk covers a group.
        const BatchShape shape = input.threads > 1 ? sampleBatch(input.archives) : BatchShape{};
        settings.threads = input.threads > 1 ? preparingThreads(input.threads, shape, input.flush) : 0;
        // Archives of many small files: their links are made on the placing threads, so that preparing
        // the files sets the pace, on every preparing thread.
        if (manySmallEntries(shape))
            settings.smallWorkers = settings.threads;
        settings.restoreTimes = input.restoreTimes;
        settings.umask = processUmask();
        settings.maxFiles = input.maxFilesAhead != 0 ? input.maxFilesAhead : defaultFilesAhead(input.threads);
        settings.maxBytes = input.maxBytesAhead;
        settings.flush = &flush;
        settings.decodeThreads = std::max(input.threads, 1u);
        settings.nameEncoding = input.nameEncoding;
        preparer =
            std::make_unique<EntryPreparer>(input.archives, destination.get(), settings, callbacks.stop);
    }
    // On one thread, each file is linked as soon as it is ready, by the extraction itself.
    std::unique_ptr<Placer> placer;
    if (destination && input.threads > 1)
        placer = std::make_unique<Placer>(
            std::min(input.threads - 1, kMaxPlacing),
            std::min(input.maxFilesAhead != 0 ? input.maxFilesAhead : defaultFilesAhead(input.threads),
                     kMaxPlacingFiles),
            &flush, callbacks.stop);

    FolderIndexCache folderIndexes;
    zip.setRecreateFolders(true);
    zip.setRestoreTimes(input.restoreTimes);
    for (std::size_t i = 0; i < input.archives.size(); ++i) {
        if (stopped()) {
            result.stopped = true;
            break;
        }
        if (callbacks.archiveStarting)
            callbacks.archiveStarting(i);
        std::string own = i < ownFolders.size() ? ownFolders[i] : std::string();
        // An archive's own folder is made and opened through the run's descriptor, never through a link.
        UniqueFd ownFolder;
        if (!own.empty()) {
            const bool made = mkdirat(destination.get(), own.c_str(), 0777) == 0;
            // Its name too is on the disk when the run ends, even if it stays empty.
            if (made)
                flush.folderMade(destination.get());
            if (made || errno == EEXIST)
                ownFolder.reset(
                    openat(destination.get(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!ownFolder) {
                const int error = errno;
                if (preparer)
                    preparer->finished(i); // what was read ahead of it goes, and the read-ahead moves on
                ArchiveOutcome outcome;
                outcome.fail(reason::cannotWrite(error));
                if (callbacks.archiveDone)
                    callbacks.archiveDone(i, outcome);
                result.report.add(input.archives[i], outcome);
                report(static_cast<double>(i + 1));
                continue;
            }
            zip.setDestination(input.destination + "/" + own);
        } else {
            zip.setDestination(input.destination);
        }
        zip.setArchivePath(input.archives[i]);
        ExtractionHooks hooks;
        hooks.stop = callbacks.stop;
        hooks.passwords = &passwords;
        hooks.askPassword = callbacks.askPassword;
        hooks.preparer = preparer.get();
        hooks.archiveIndex = i;
        hooks.folderIndexes = &folderIndexes;
        hooks.nameEncoding = input.nameEncoding;
        hooks.destinationFd = ownFolder ? ownFolder.get() : destination.get();
        hooks.flush = &flush;
        hooks.placer = placer.get();
        hooks.placeFrom = input.placeFrom;
        hooks.decodeThreads = std::max(input.threads, 1u);
        hooks.progressStep = std::max<std::uint64_t>(input.progressStep, 1);
        int shownStep = -1;
        hooks.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (total == 0)
                return;
            // Below i + 1 until the archive is done: its links, folders and flushes may still take a while.
            const double fraction =
                std::min(static_cast<double>(std::min(done, total)) / static_cast<double>(total), 0.999);
            const int step = static_cast<int>(fraction * 1000);
            if (step > shownStep) {
                shownStep = step;
                report(static_cast<double>(i) + fraction);
            }
        };
        ArchiveOutcome outcome;
        // The archive's one boundary: anything thrown fails this archive, and the run goes on.
        try {
            outcome = zip.extract(hooks);
        } catch (const DestinationError& error) {
            result.destinationFailure = error.what();
            break;
        } catch (...) {
            if (preparer)
                preparer->finished(i);
            outcome = ArchiveOutcome();
            outcome.fail(reason::archiveDamaged("it cannot be read"));
            outcome.stopped = stopped(); // perhaps thrown because of the stop: not reported then
        }
        // An archive done before the stop reached it is reported: its files stay.
        if (outcome.stopped) {
            result.stopped = true;
            break;
        }
        outcome.ownFolder = own;
        if (callbacks.archiveDone)
            callbacks.archiveDone(i, outcome);
        result.report.add(input.archives[i], outcome);
        report(static_cast<double>(i + 1));
    }
    placer.reset();
    if (preparer) {
        result.peakFilesAhead = preparer->peakFiles();
        result.peakBytesAhead = preparer->peakBytes();
        preparer.reset(); // nothing is written behind the last flush
    }
    // The run ends only once the names it gave are on the disk too. (A stopped run that ends the program
    // reports nothing; each of its files was on the disk before its name, and the names follow in their
    // time.)
    const bool flushNames =
        !result.stopped || (callbacks.flushWhenStopped && callbacks.flushWhenStopped->load());
    if (const int error = flushNames ? flush.flushAll() : 0; error != 0 && result.destinationFailure.empty())
        result.destinationFailure = DestinationError(input.destination, error).what();
    return result;
}

} // namespace quillmere
