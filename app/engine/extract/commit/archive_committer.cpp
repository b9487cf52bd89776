// One archive's entries, one after the other in the directory's order: each is refused, left where the same
// contents already stand, or written and linked into place.
#include "archive_committer.h"

#include "extract/decode/checksum.h"
#include "extract/decode/encrypted_data.h"
#include "extract/decode/entry_readers.h"
#include "extract/place/disk_flush.h"
#include "extract/place/file_output.h"
#include "system/file_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace quillmere {
namespace {

std::string joinRelative(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

} // namespace

ArchiveCommitter::~ArchiveCommitter() {
    // Thrown out midway: what was handed over is placed (or dropped, when stopped) before the tree goes.
    if (placer_ && !handed_.empty()) {
        placer_->collect(true);
        handed_.clear();
    }
}

bool ArchiveCommitter::entry(const CentralEntry& entry, std::size_t position) {
    const EntryTriage triage = classifyEntry(entry);
    switch (triage.kind) {
    case EntryTriage::Kind::Refused:
        return problem(entry, triage.refusal);
    case EntryTriage::Kind::Nothing:
        return true;
    case EntryTriage::Kind::Folder:
        return folderEntry(entry, triage.components);
    case EntryTriage::Kind::EncryptedFile:
        return encryptedEntry(entry, triage, position);
    case EntryTriage::Kind::File:
    case EntryTriage::Kind::FileAhead:
        break;
    }
    return fileEntry(entry, triage, position);
}

void ArchiveCommitter::connectTree() {
    if (placer_)
        tree_.setBeforeLooking([this] { settlePlacements(true); });
    // A folder made after the last file was linked (a folder entry) would otherwise miss the last flush.
    if (hooks_.flush)
        tree_.setFolderMade([flush = hooks_.flush](int parentFd) { flush->folderMade(parentFd); });
}

void ArchiveCommitter::progress() {
    if (hooks_.progress)
        hooks_.progress(done_, total_);
}

bool ArchiveCommitter::problem(const CentralEntry& entry, std::string why) {
    outcome_.addProblem(std::string(entry.name), std::move(why));
    return true;
}

std::string ArchiveCommitter::writeFailure(int error) {
    if (error == ENOSPC || error == EDQUOT || error == EFBIG)
        return reason::kNotEnoughSpace;
    return error == ENAMETOOLONG ? reason::kNameTooLong : reason::cannotWrite(error);
}

bool ArchiveCommitter::openFolder(const CentralEntry& entry, const std::vector<std::string>& components,
                                  DestinationTree::Folder& folder, bool fromFolderEntry) {
    folder = tree_.folder(components, fromFolderEntry);
    for (const auto& [archiveFolder, written] : folder.renamed)
        outcome_.addRename(archiveFolder + "/", written); // a folder, marked as such
    if (folder.error != 0) {
        problem(entry, writeFailure(folder.error));
        return false;
    }
    return true;
}

bool ArchiveCommitter::folderEntry(const CentralEntry& entry, const std::vector<std::string>& components) {
    if (!recreateFolders_)
        return true;
    DestinationTree::Folder folder;
    if (!openFolder(entry, components, folder, true))
        return true;
    ++outcome_.folderEntries;
    const int permissions = entry.unixPermissions();
    const int mode =
        permissions < 0 ? -1 : static_cast<int>(static_cast<mode_t>(permissions) & 0777 & ~umask_);
    tree_.rememberFolderAttributes(
        folder.id, std::string(entry.name), mode, restoreTimes_ && entry.hasModificationTime,
        static_cast<std::time_t>(entry.modificationTime), static_cast<long>(entry.modificationNanoseconds));
    return true;
}

bool ArchiveCommitter::enoughSpace(int folderFd, std::uint64_t size) {
    if (size == 0)
        return true;
    if (size <= knownFree_)
        return true;
    struct statvfs fs {};
    if (fstatvfs(folderFd, &fs) != 0)
        return true; // unknown: the writes themselves will tell
    knownFree_ = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    return size <= knownFree_;
}

bool ArchiveCommitter::dataEquals(const CentralEntry& entry, EntryData& data, int existing) {
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
    std::uint64_t reported = 0;
    for (;;) {
        if (stopRequested())
            return false;
        // Comparing a large entry takes as long as writing it: the bar moves meanwhile (the bytes count
        // once the entry is settled).
        if (hooks_.progress && offset - reported >= hooks_.progressStep) {
            reported = offset;
            hooks_.progress(done_ + offset, total_);
        }
        const char* block = nullptr;
        std::size_t size = 0;
        const EntryData::Read r = data.next(block, size);
        if (r == EntryData::Read::Failed)
            return false; // the write below reads it again and reports why
        if (r == EntryData::Read::End)
            break;
        if (size > entry.uncompressedSize - offset ||
            !fileHolds(existing, offset, {block, size}, compareBuffer_))
            return false;
        crc = crc32Update(crc, block, size);
        offset += size;
    }
    return offset == entry.uncompressedSize && crc == entry.crc;
}

void ArchiveCommitter::alreadyThere(const CentralEntry& entry) {
    ++outcome_.filesAlreadyThere;
    done_ += entry.uncompressedSize;
}

bool ArchiveCommitter::fileEntry(const CentralEntry& entry, const EntryTriage& triage, std::size_t position) {
    const std::size_t problems = outcome_.problems.size();
    const std::size_t inserted = inserted_;
    const ArchiveStatus status = outcome_.status;
    const std::uint64_t doneBefore = done_;
    const bool result = fileEntryOnce(entry, triage, position);
    EntryPreparer* preparer = hooks_.preparer;
    // (Lines of earlier entries whose links were reported meanwhile are not this entry's.)
    const std::size_t own = outcome_.problems.size() - problems - (inserted_ - inserted);
    if (!preparer || preparer->givenUp() || own != 1 ||
        outcome_.problems.back().reason != reason::kNotEnoughSpace)
        return result;
    outcome_.problems.pop_back();
    if (inserted_ == inserted)
        outcome_.status = status;
    preparer->giveUp();
    knownFree_ = 0;
    done_ = doneBefore; // its bytes are done again
    return fileEntryOnce(entry, triage, position);
}

bool ArchiveCommitter::fileEntryOnce(const CentralEntry& entry, const EntryTriage& triage,
                                     std::size_t position) {
    std::vector<std::string> folders;
    if (recreateFolders_)
        folders.assign(triage.components.begin(), triage.components.end() - 1);
    DestinationTree::Folder folder;
    if (!openFolder(entry, folders, folder, false))
        return true;
    const std::string& name = triage.components.back();
    // The same contents already there: left as they are, before anything is created (so also on a
    // full disk). Entries libarchive reads cannot be read twice, and AE-2 entries have no CRC to find
    // them by, so those are compared once written. (The reader for the write is made now but reads
    // nothing until the comparison is over; the two share the buffers.)
    const bool ours = key_ || hasOwnReader(entry);
    const bool crcStored = !key_ || key_->lock().crcStored;
    const bool compareFirst = ours && crcStored;
    if (!key_ && triage.kind == EntryTriage::Kind::FileAhead && hooks_.preparer)
        if (std::optional<PreparedFile> ready =
                hooks_.preparer->take(hooks_.archiveIndex, position, [&](std::uint64_t written) {
                    if (hooks_.progress)
                        hooks_.progress(done_ + written, total_);
                }))
            if (const std::optional<bool> done = placePrepared(entry, folder, name, *ready))
                return *done;
    std::unique_ptr<EntryData> data = ownReader(entry);
    if (compareFirst && tree_.findSame(folder.id, name, entry.uncompressedSize, entry.crc, [&](int existing) {
            return dataEquals(entry, *ownReader(entry), existing);
        })) {
        if (stopRequested())
            return false;
        alreadyThere(entry);
        return true;
    }
    if (stopRequested())
        return false;
    if (!enoughSpace(folder.fd, entry.uncompressedSize))
        return problem(entry, reason::kNotEnoughSpace);

    if (!data) {
        if (!decoderFits(archiveFile_, entry))
            return problem(entry, reason::kNeedsTooMuchMemory);
        archive* reader = cursor_.seek(position);
        if (!reader)
            return problem(entry, reason::kDamagedData);
        data = std::make_unique<LibarchiveData>(reader);
    }

    PendingFile out;
    if (const int error = out.create(folder.fd, random_()); error != 0)
        return problem(entry, writeFailure(error));
    std::uint64_t sinceProgress = 0;
    const CopyResult copy = copyEntryData(
        *data, out.fd(), entry.uncompressedSize, [&] { return stopRequested(); },
        [&](std::size_t size, std::uint64_t) {
            done_ += size;
            sinceProgress += size;
            if (sinceProgress >= hooks_.progressStep) {
                sinceProgress = 0;
                progress();
            }
        });
    switch (copy.ended) {
    case CopyResult::Ended::Complete:
        break;
    case CopyResult::Ended::Stopped:
        return false; // the pending file goes with `out`
    case CopyResult::Ended::ReadFailed:
        return discard(entry, out, passwordFailure(data->failure));
    case CopyResult::Ended::TooLong:
        return discard(entry, out, passwordFailure(reason::kDamagedData));
    case CopyResult::Ended::WriteFailed:
        return discard(entry, out, writeFailure(copy.error));
    }
    const std::uint64_t written = copy.written;
    const std::uint32_t crc = copy.crc;
    // AE-2 leaves the CRC out; the entry's authentication code was checked instead.
    if (written != entry.uncompressedSize || (crcStored && crc != entry.crc))
        return discard(entry, out, passwordFailure(reason::kDamagedData));
    if (!compareFirst && tree_.findSame(folder.id, name, written, crc,
                                        [&](int existing) { return sameContents(out.fd(), existing); })) {
        alreadyThere(entry);
        return discard(entry, out, {});
    }
    const int attributeError = applyFileAttributes(out.fd(), entry, restoreTimes_, umask_);
    if (handOver(entry, folder, name, out, written, crc, attributeError, std::nullopt, false))
        return true;
    const int flushError = beforeLink(folder, out.fd(), std::nullopt);
    if (stopRequested())
        return false; // stopped while its flush ran: the pending file goes with `out`
    if (flushError != 0)
        return discard(entry, out, writeFailure(flushError));
    const auto placement = tree_.place(folder.id, name, out, written, crc);
    const int closeError = out.close();
    return placed(entry, folder, placement, written, attributeError, closeError);
}

std::optional<bool> ArchiveCommitter::placePrepared(const CentralEntry& entry,
                                                    const DestinationTree::Folder& folder,
                                                    const std::string& name, PreparedFile& ready) {
    if (tree_.findSame(folder.id, name, ready.size, ready.crc,
                       [&](int existing) { return sameContents(ready.file.fd(), existing); })) {
        alreadyThere(entry);
        return discard(entry, ready.file, {});
    }
    if (stopRequested())
        return false;
    // Its bytes are written: the bar shows them while the file waits for the disk.
    if (hooks_.progress)
        hooks_.progress(done_ + ready.size, total_);
    if (handOver(entry, folder, name, ready.file, ready.size, ready.crc, ready.attributeError,
                 ready.flushMark, true)) {
        done_ += ready.size;
        return true;
    }
    const int flushError = beforeLink(folder, ready.file.fd(), ready.flushMark);
    if (stopRequested())
        return false; // stopped while its flush ran: it goes unnamed
    if (flushError != 0) {
        done_ += ready.size;
        return discard(entry, ready.file, writeFailure(flushError));
    }
    const auto placement = tree_.place(folder.id, name, ready.file, ready.size, ready.crc);
    if (placement.result == DestinationTree::Placed::Failed && placement.error == EXDEV)
        return std::nullopt;
    const int closeError = ready.file.close();
    done_ += ready.size;
    return placed(entry, folder, placement, ready.size, ready.attributeError, closeError);
}

int ArchiveCommitter::beforeLink(const DestinationTree::Folder& folder, int fd,
                                 std::optional<std::uint64_t> mark) {
    DiskFlush* flush = hooks_.flush;
    if (!flush)
        return 0;
    const int error = !tree_.onDestinationDevice(folder.id)
                          ? flush->coverAlone(fd)
                          : flush->cover(mark ? *mark : flush->written(fd), fd);
    if (error == 0)
        flush->linking(fd, tree_.descriptor(folder.id));
    return error;
}

bool ArchiveCommitter::placed(const CentralEntry& entry, const DestinationTree::Folder& folder,
                              const DestinationTree::Placement& placement, std::uint64_t written,
                              int attributeError, int closeError) {
    if (placement.result == DestinationTree::Placed::Failed)
        return problem(entry, writeFailure(placement.error));
    // The destination's own names are flushed together at the end of the run; another file system's
    // name now.
    if (hooks_.flush && !tree_.onDestinationDevice(folder.id))
        if (const int error = hooks_.flush->nameAlone(tree_.descriptor(folder.id));
            error != 0 && closeError == 0)
            closeError = error;
    ++outcome_.filesWritten;
    outcome_.bytesWritten += written;
    knownFree_ -= std::min(knownFree_, written);
    if (placement.result == DestinationTree::Placed::WrittenAs)
        outcome_.addRename(std::string(entry.name),
                           joinRelative(tree_.relativePath(folder.id), placement.name));
    if (attributeError != 0 || closeError != 0)
        problem(entry, writeFailure(attributeError != 0 ? attributeError : closeError));
    return true;
}

bool ArchiveCommitter::handOver(const CentralEntry& entry, const DestinationTree::Folder& folder,
                                const std::string& name, PendingFile& file, std::uint64_t size,
                                std::uint32_t crc, int attributeError, std::optional<std::uint64_t> flushMark,
                                bool prepared) {
    if (!placer_ || !tree_.onDestinationDevice(folder.id) || (file.named() && !prepared))
        return false;
    if (!handedFd_ || handedFolder_ != folder.id) {
        // The placing threads get a descriptor of their own: the tree closes its least used ones.
        const int fd = tree_.descriptor(folder.id);
        const int copy = fd < 0 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return false; // the name is given here after all
        handedFd_ = std::make_shared<const UniqueFd>(copy);
        handedFolder_ = folder.id;
    }
    const DestinationTree::Placement reserved = tree_.reserve(folder.id, name, size, crc);
    if (reserved.result == DestinationTree::Placed::Failed) {
        discard(entry, file, writeFailure(reserved.error));
        return true;
    }
    handed_.push_back({std::string(entry.name), name, folder.id, size, crc, attributeError,
                       reserved.result == DestinationTree::Placed::WrittenAs, outcome_.problems.size(),
                       outcome_.renames.size()});
    knownFree_ -= std::min(knownFree_, size);
    Placer::Job job;
    job.file = std::move(file);
    job.folder = handedFd_;
    job.name = reserved.name;
    job.group = folder.id; // (each archive's links are all done before the next archive hands any over)
    job.flushMark = flushMark ? *flushMark : hooks_.flush ? hooks_.flush->written(job.file.fd()) : 0;
    while (!placer_->submit(job))
        settlePlacements(false);
    settlePlacements(false);
    return true;
}

void ArchiveCommitter::insertProblem(std::size_t at, std::string entry, std::string why) {
    at = std::min(at, outcome_.problems.size());
    outcome_.problems.insert(outcome_.problems.begin() + static_cast<std::ptrdiff_t>(at),
                             {std::move(entry), std::move(why)});
    if (outcome_.status == ArchiveStatus::Ok)
        outcome_.status = ArchiveStatus::Problems;
    ++inserted_;
    for (auto later = handed_.begin() + 1; later < handed_.end(); ++later) // after the one reported
        ++later->problemAt;
}

void ArchiveCommitter::settlePlacements(bool wait) {
    if (!placer_ || handed_.empty())
        return;
    for (Placer::Job& job : placer_->collect(wait)) {
        resolve(job);
        handed_.pop_front();
    }
}

void ArchiveCommitter::resolve(Placer::Job& job) {
    Handed& handed = handed_.front();
    if (job.dropped) {
        outcome_.stopped = true; // this archive is not reported, and the file goes unnamed
        return;
    }
    if (job.flushError != 0 || (job.linkError != 0 && job.linkError != EEXIST)) {
        tree_.unreserve(handed.folder, job.name);
        const int closeError = job.file.close();
        insertProblem(handed.problemAt, handed.entryName,
                      writeFailure(job.flushError != 0 ? job.flushError : job.linkError));
        if (closeError != 0)
            insertProblem(handed.problemAt + 1, handed.entryName, reason::cannotWrite(closeError));
        return;
    }
    std::string writtenAs = job.name;
    bool renamed = handed.renamed;
    int closeError = job.closeError;
    if (job.linkError == EEXIST) {
        // Someone else took the name meanwhile: the next free one, here, and never over theirs.
        // (The index already counts the name taken: it was handed out.)
        tree_.lostReservation(handed.folder);
        if (hooks_.flush)
            hooks_.flush->linking(job.file.fd(), tree_.descriptor(handed.folder));
        const DestinationTree::Placement placement =
            tree_.place(handed.folder, handed.name, job.file, handed.size, handed.crc);
        closeError = job.file.close();
        if (placement.result == DestinationTree::Placed::Failed) {
            insertProblem(handed.problemAt, handed.entryName, writeFailure(placement.error));
            return;
        }
        writtenAs = placement.name;
        renamed = true;
    }
    ++outcome_.filesWritten;
    outcome_.bytesWritten += handed.size;
    if (renamed) {
        const std::size_t at = std::min(handed.renameAt, outcome_.renames.size());
        outcome_.renames.insert(
            outcome_.renames.begin() + static_cast<std::ptrdiff_t>(at),
            {handed.entryName, joinRelative(tree_.relativePath(handed.folder), writtenAs)});
        for (auto later = handed_.begin() + 1; later < handed_.end(); ++later)
            ++later->renameAt;
    }
    if (handed.attributeError != 0 || closeError != 0)
        insertProblem(handed.problemAt, handed.entryName,
                      writeFailure(handed.attributeError != 0 ? handed.attributeError : closeError));
}

std::unique_ptr<EntryData> ArchiveCommitter::ownReader(const CentralEntry& entry) {
    return key_ ? encryptedData(*key_, entry, buffers_) : ownData(archiveFile_, entry, buffers_);
}

bool ArchiveCommitter::discard(const CentralEntry& entry, PendingFile& out, std::string why) {
    const int error = out.close();
    if (!why.empty())
        problem(entry, std::move(why));
    if (error != 0)
        problem(entry, reason::cannotWrite(error));
    return true;
}

} // namespace quillmere
