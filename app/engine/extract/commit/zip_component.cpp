// One archive's extraction, and its boundary: whatever is thrown while it is read or committed becomes
// the archive's outcome.
//
// Before any data is read, our own reading of the central directory decides each entry's name, type and
// place. Stored, deflated, bzip2, LZMA and XZ data is read from the directory's data ranges (ISA-L or zlib,
// libbz2, liblzma), also under ZipCrypto and WinZip AES, which we decrypt ourselves; Zstandard and PPMd
// entries are left to libarchive's seekable zip reader, which visits entries in local-header order.
// Each file is streamed into an unnamed file in its target folder, checked against the stored size and
// CRC-32, and only then linked into place, so no partial or corrupt file ever stands under a real name and
// a killed process leaves nothing behind. Where the same contents already stand under the entry's name or
// a numbered variant of it, an entry we read ourselves is compared before anything is created.
#include "zip_component.h"

#include "archive_committer.h"
#include "entry_preparer.h"
#include "extract/decode/libarchive_source.h"
#include "extract/place/destination_tree.h"
#include "extract/place/file_output.h"
#include "extract/plan/archive_plan.h"
#include "system/open_path.h"
#include "system/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace quillmere {

DestinationError::DestinationError(std::string path, int error)
    : std::runtime_error("Cannot write to folder \"" + path + "\": " + std::strerror(error)),
      path_(std::move(path)), error_(error) {}

ZipComponent::ZipComponent() : umask_(processUmask()), scratch_(std::make_unique<Scratch>()) {}

ZipComponent::~ZipComponent() = default;

ArchiveOutcome ZipComponent::extract(const ExtractionHooks& hooks) {
    // The destination itself is never reached through a link: one swapped in would send the files outside.
    const auto share = [](int fd) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return copy >= 0 ? copy : -errno;
    };
    UniqueFd destination(hooks.destinationFd >= 0
                             ? share(hooks.destinationFd)
                             : openPath(destination_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (destination.get() < 0)
        throw DestinationError(destination_, -destination.release());
    if (faccessat(destination.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        throw DestinationError(destination_, errno);

    ArchiveOutcome outcome;
    bool opened = false;
    // Whatever was read ahead of this archive is released when it is done, however it ends.
    struct Finished {
        const ExtractionHooks& hooks;
        ~Finished() {
            if (hooks.preparer)
                hooks.preparer->finished(hooks.archiveIndex);
        }
    } finished{hooks};
    // The one boundary of this archive: whatever is thrown below becomes its outcome.
    try {
        std::shared_ptr<ArchivePlan> plan =
            hooks.preparer ? hooks.preparer->plan(hooks.archiveIndex) : nullptr;
        if (plan && plan->path == archive_) {
            opened = plan->file.parts() > 0;
        } else {
            plan = std::make_shared<ArchivePlan>();
            readArchivePlan(archive_, *plan, opened, hooks.nameEncoding);
        }
        outcome.namesReadAs = plan->directory.namesReadAs;
        if (!plan->failure.empty()) {
            outcome.fail(plan->failure);
            return outcome;
        }
        const std::vector<CentralEntry>& entries = plan->directory.entries;
        if (entries.empty())
            return outcome;

        std::uint64_t total = 0;
        for (const CentralEntry& entry : entries)
            if (!entry.isDirectory())
                total += std::min(entry.uncompressedSize, ~std::uint64_t{0} - total);

        scratch_->buffers.decodeThreads = hooks.decodeThreads;
        DestinationTree tree(std::move(destination), hooks.folderIndexes);
        const std::string& damage = plan->directory.damage;
        LibarchiveCursor cursor(plan->file, plan->directory.archiveStart, entries, !damage.empty());
        ArchiveCommitter extraction(archive_, plan->file, cursor, tree, outcome, hooks, recreateFolders_,
                                    restoreTimes_, umask_, total, *scratch_);
        if (entries.size() < hooks.placeFrom)
            extraction.placeHere();
        bool failed = false;
        try {
            for (std::size_t position = 0; position < entries.size(); ++position) {
                if ((hooks.stop && hooks.stop->load(std::memory_order_relaxed)) ||
                    !extraction.entry(entries[position], position)) {
                    outcome.stopped = true;
                    break;
                }
                extraction.progress();
            }
            extraction.settlePlacements(); // the archive's links are done before its folders are finished
        } catch (...) {
            failed = true;
            extraction.settlePlacements();
            tree.finish(true);
            throw;
        }
        if (!failed) {
            for (const auto& failure : tree.finish(outcome.stopped))
                outcome.addProblem(failure.entryName, reason::cannotWrite(failure.error));
            outcome.leftoversRemoved = tree.leftoversRemoved();
        }
        // Read from its local headers: whatever came out of it, the archive is damaged, and it failed
        // when nothing did.
        if (!damage.empty()) {
            outcome.archiveReason = reason::readFromLocalHeaders(damage);
            const bool recovered =
                outcome.filesWritten + outcome.filesAlreadyThere + outcome.folderEntries > 0;
            outcome.status = recovered || outcome.stopped ? ArchiveStatus::Problems : ArchiveStatus::Failed;
        }
    } catch (const std::exception& error) {
        outcome.fail(opened ? reason::archiveDamaged(std::string("it cannot be read (") + error.what() + ")")
                            : "cannot open: " + std::string(error.what()));
    } catch (...) {
        outcome.fail(opened ? reason::archiveDamaged("it cannot be read") : "cannot open: unknown error");
    }
    return outcome;
}

} // namespace quillmere
