#include "extraction_job.h"

#include "disk_flush.h"
#include "entry_preparer.h"
#include "file_output.h"
#include "folder_index.h"
#include "password_book.h"
#include "system/open_path.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace quillmere {

namespace {

constexpr unsigned kMaxPreparing = 7;

std::size_t defaultFilesAhead() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 256;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 256, 2048);
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

ExtractionJobResult runExtractionJob(ArchiveExtractor& zip, const ExtractionJobInput& input,
                                     const ExtractionJobCallbacks& callbacks) {
    ExtractionJobResult result;
    PasswordBook ownPasswords; // this run's only; wiped when it ends
    PasswordBook& passwords = input.passwords ? *input.passwords : ownPasswords;
    const auto stopped = [&] { return callbacks.stop && callbacks.stop->load(std::memory_order_relaxed); };
    const auto report = [&](double value) {
        if (callbacks.progress)
            callbacks.progress(value);
    };

    // The destination is opened once, never through a link, and every archive writes through this
    // descriptor: the folder cannot be swapped under the run.
    Descriptor destination{-1};
    if (!input.archives.empty()) {
        destination.fd = openPath(input.destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (destination.fd < 0) {
            result.destinationFailure = DestinationError(input.destination, -destination.fd).what();
            return result;
        }
    }
    DiskFlush flush(destination.fd, input.flush, input.diskObserver);
    std::unique_ptr<EntryPreparer> preparer;
    if (destination.fd >= 0) {
        EntryPreparer::Settings settings;
        // Beyond seven preparing threads, what they add in decoding they lose to contention (measured
        // on 15 cores: the mixed batch is quickest with seven, small files with fewer). On one thread,
        // the extraction writes small files ahead itself, so that one flush of the disk covers a group.
        settings.threads = std::min(std::max(input.threads, 1u) - 1, kMaxPreparing);
        settings.restoreTimes = input.restoreTimes;
        settings.umask = processUmask();
        settings.maxFiles = input.maxFilesAhead != 0 ? input.maxFilesAhead : defaultFilesAhead();
        settings.maxBytes = input.maxBytesAhead;
        settings.flush = &flush;
        preparer = std::make_unique<EntryPreparer>(input.archives, destination.fd, settings, callbacks.stop);
    }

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
        zip.setDestination(input.destination);
        zip.setArchivePath(input.archives[i]);
        ExtractionHooks hooks;
        hooks.stop = callbacks.stop;
        hooks.passwords = &passwords;
        hooks.askPassword = callbacks.askPassword;
        hooks.preparer = preparer.get();
        hooks.archiveIndex = i;
        hooks.folderIndexes = &folderIndexes;
        hooks.destinationFd = destination.fd;
        hooks.flush = &flush;
        int shownStep = -1;
        hooks.progress = [&](std::uint64_t done, std::uint64_t total) {
            if (total == 0)
                return;
            const double fraction = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
            const int step = static_cast<int>(fraction * 1000);
            if (step != shownStep) {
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
            outcome.fail(reason::kArchiveDamaged);
        }
        if (stopped()) {
            result.stopped = true;
            break;
        }
        if (callbacks.archiveDone)
            callbacks.archiveDone(i, outcome);
        result.report.add(input.archives[i], outcome);
        report(static_cast<double>(i + 1));
    }
    if (preparer) {
        result.peakFilesAhead = preparer->peakFiles();
        result.peakBytesAhead = preparer->peakBytes();
        preparer.reset(); // nothing is written behind the last flush
    }
    // The run ends only once the names it gave are on the disk too. (A stopped run says nothing is
    // complete; each of its files was on the disk before its name, and the names follow in their time.)
    if (const int error = result.stopped ? 0 : flush.flushAll();
        error != 0 && result.destinationFailure.empty())
        result.destinationFailure = DestinationError(input.destination, error).what();
    return result;
}

} // namespace quillmere
