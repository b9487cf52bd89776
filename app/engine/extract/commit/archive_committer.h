#pragma once

#include "archive_extractor.h"
#include "entry_preparer.h"
#include "extract/decode/entry_data.h"
#include "extract/decode/libarchive_source.h"
#include "extract/decode/zip_crypto.h"
#include "extract/place/destination_tree.h"
#include "extract/place/pending_file.h"
#include "extract/place/placer.h"
#include "extract/plan/archive_file.h"
#include "extract/plan/central_directory.h"
#include "extract/plan/entry_triage.h"
#include "extract/report/archive_outcome.h"
#include "zip_component.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// What every archive's extraction needs and none keeps: allocated once per component.
struct ZipComponent::Scratch {
    std::mt19937_64 random{std::random_device{}()};
    DataBuffers buffers;
    std::vector<char> compare = std::vector<char>(256 * 1024);
};

// Commits one archive's entries to the destination, one after the other in local-header order: the
// committer alone chooses names and links files, so the result is the same on any number of threads.
class ArchiveCommitter {
  public:
    ArchiveCommitter(const std::string& archivePath, const ArchiveFile& archiveFile, LibarchiveCursor& cursor,
                     DestinationTree& tree, ArchiveOutcome& outcome, const ExtractionHooks& hooks,
                     bool recreateFolders, bool restoreTimes, mode_t umask, std::uint64_t total,
                     ZipComponent::Scratch& scratch)
        : archivePath_(archivePath), archiveFile_(archiveFile), cursor_(cursor), tree_(tree),
          outcome_(outcome), hooks_(hooks), recreateFolders_(recreateFolders), restoreTimes_(restoreTimes),
          umask_(umask), total_(total), random_(scratch.random), buffers_(scratch.buffers),
          compareBuffer_(scratch.compare), placer_(hooks.placer) {
        connectTree();
    }
    ~ArchiveCommitter();
    ArchiveCommitter(const ArchiveCommitter&) = delete;
    ArchiveCommitter& operator=(const ArchiveCommitter&) = delete;

    // position: the entry's place in local-header order. Returns false when the stop flag ended it.
    bool entry(const CentralEntry& entry, std::size_t position);

    void progress();

    // Waits for the links handed to the placing threads and reports them; before the tree is finished and
    // the archive's outcome is read.
    void settlePlacements() { settlePlacements(true); }
    // Every file of this archive is linked here, in turn.
    void placeHere() {
        settlePlacements(true);
        placer_ = nullptr;
        tree_.setBeforeLooking({});
    }

  private:
    void connectTree(); // what the tree tells before it looks on the disk and when it makes a folder
    // Tries the run's passwords, then asks for one until it opens the entry or the user skips it.
    //
    // Each password first meets the entry's password check (cheap for ZipCrypto, one key derivation for
    // AES); one that passes decrypts and decodes the entry, which its checksums then confirm (the CRC-32,
    // and AES's authentication code). Data that fails after the check passed is either damaged or read
    // with a wrong password that passed the check by chance: once in 256 times for ZipCrypto's check byte,
    // once in 65,536 for AES's verification value. So the failure is taken for the entry's own when the
    // password is believed: an AES password that passed its check, or a ZipCrypto password that already
    // opened another entry of this archive, or that failed this entry's data before (typed again after
    // being told it was wrong). The run's other passwords are still tried (one of them may open the entry
    // after all), but nobody is asked: the entry is "damaged data". A failure with a password not
    // believed goes on to the next password and asks again. When no password opened the entry in the end,
    // it is "damaged data" if some password passed the check and failed on the data, else "wrong
    // password" when any password was tried on it (the run's, or one typed for it), "password needed"
    // when it was skipped with none tried.
    bool encryptedEntry(const CentralEntry& entry, const EntryTriage& triage, std::size_t position);

    // What the passwords tried on one entry showed.
    struct EntryTrial {
        std::vector<std::size_t> failedOnData; // passwords (by their place in the book) that passed the check
        std::string dataFailure;               // ...and the reason the data then failed with
        bool damaged = false;                  // ...with a password believed
        std::string verdict(bool triedAny) const {
            if (!dataFailure.empty())
                return dataFailure;
            return triedAny ? reason::kWrongPassword : reason::kPasswordNeeded;
        }
    };

    // The book's password at index on the entry: its result, or nothing when it did not open the entry.
    std::optional<bool> tryPassword(const CentralEntry& entry, const EntryTriage& triage,
                                    std::size_t position, const EntryLock& lock, std::size_t index,
                                    EntryTrial& trial);

    PasswordBook& book() const { return *hooks_.passwords; }

    bool problem(const CentralEntry& entry, std::string why);

    bool stopRequested() const { return hooks_.stop && hooks_.stop->load(std::memory_order_relaxed); }

    static std::string writeFailure(int error);

    // Opens the folder for components, reporting folders that had to take a new name.
    bool openFolder(const CentralEntry& entry, const std::vector<std::string>& components,
                    DestinationTree::Folder& folder, bool fromFolderEntry);

    bool folderEntry(const CentralEntry& entry, const std::vector<std::string>& components);

    bool enoughSpace(int folderFd, std::uint64_t size);

    // Whether the entry's data (read by one of our readers, checked against its size and CRC) equals the
    // file open on existing. Nothing is written.
    bool dataEquals(const CentralEntry& entry, EntryData& data, int existing);

    void alreadyThere(const CentralEntry& entry);

    // Files decompressed ahead take disk space that a run on one thread would not have taken: when an
    // entry finds too little, that space is given back (and nothing more is prepared) and it is tried
    // again, so that a nearly full disk gives the same result as on one thread.
    bool fileEntry(const CentralEntry& entry, const EntryTriage& triage, std::size_t position);

    bool fileEntryOnce(const CentralEntry& entry, const EntryTriage& triage, std::size_t position);

    // A file decompressed ahead on another thread: left when the same contents stand there, else placed.
    // Nothing when it cannot be linked where it belongs (another file system): extracted here instead.
    std::optional<bool> placePrepared(const CentralEntry& entry, const DestinationTree::Folder& folder,
                                      const std::string& name, PreparedFile& ready);

    // A file gets its name only once its data are on the disk: grouped under one flush with whatever else
    // was written on the destination's file system, alone on another one. mark: when the file was done,
    // for a file written ahead. 0 or the errno that leaves it unnamed.
    int beforeLink(const DestinationTree::Folder& folder, int fd, std::optional<std::uint64_t> mark);

    bool placed(const CentralEntry& entry, const DestinationTree::Folder& folder,
                const DestinationTree::Placement& placement, std::uint64_t written, int attributeError,
                int closeError);

    // A complete file whose data may still be on their way to the disk, linked under the name chosen now
    // by the placing threads. False when it must be placed here (no placing threads, a folder on another
    // file system, a named temporary whose folder may close meanwhile).
    bool handOver(const CentralEntry& entry, const DestinationTree::Folder& folder, const std::string& name,
                  PendingFile& file, std::uint64_t size, std::uint32_t crc, int attributeError,
                  std::optional<std::uint64_t> flushMark, bool prepared);
    // Reports the links done (with wait: all of them) in entry order, where their lines belong; a name
    // taken meanwhile gets the next free one here.
    void settlePlacements(bool wait);
    void resolve(Placer::Job& job);
    void insertProblem(std::size_t at, std::string entry, std::string why);

    // While a password is tried, a failure of the data is no problem yet: a wrong password that passed
    // the check explains it as well as damage does, and the caller decides which it was. Returns the
    // reason to report now, or nothing.
    std::string passwordFailure(std::string why);

    // Our own reader of the entry: decrypted with the password being tried, if any.
    std::unique_ptr<EntryData> ownReader(const CentralEntry& entry);

    // Drops the pending file; why (if any) is the entry's problem, and so is a temporary that stays.
    bool discard(const CentralEntry& entry, PendingFile& out, std::string why);

    const std::string& archivePath_;
    const ArchiveFile& archiveFile_;
    LibarchiveCursor& cursor_;
    DestinationTree& tree_;
    ArchiveOutcome& outcome_;
    const ExtractionHooks& hooks_;
    bool recreateFolders_;
    bool restoreTimes_;
    mode_t umask_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t knownFree_ = 0;
    std::mt19937_64& random_;
    DataBuffers& buffers_;
    bool skipArchive_ = false;        // "Skip Archive": no more asking for this archive
    const EntryKey* key_ = nullptr;   // the keys of the password an encrypted entry is being tried with
    std::string dataFailure_;         // ...and why its data failed with them
    std::set<std::size_t> confirmed_; // passwords (by their place in the book) that opened an entry here
    std::vector<char>& compareBuffer_;

    Placer* placer_;
    // A link handed to the placer, waiting to be reported: its lines go where the entry's lines would
    // have gone on one thread.
    struct Handed {
        std::string entryName;
        std::string name; // the entry's own file name, before any number
        DestinationTree::FolderId folder;
        std::uint64_t size;
        std::uint32_t crc;
        int attributeError;
        bool renamed;          // the name chosen is not the entry's own
        std::size_t problemAt; // outcome_.problems.size() when it was handed over
        std::size_t renameAt;
    };
    std::deque<Handed> handed_;
    std::size_t inserted_ = 0;                   // problems of handed links reported so far
    DestinationTree::FolderId handedFolder_ = 0; // the folder whose descriptor the last job took
    std::shared_ptr<const UniqueFd> handedFd_;
};

} // namespace quillmere
