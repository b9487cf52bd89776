// One archive's extraction.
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

#include "entry_preparer.h"
#include "extract/decode/checksum.h"
#include "extract/decode/decoder_limits.h"
#include "extract/decode/encrypted_data.h"
#include "extract/decode/entry_data.h"
#include "extract/decode/entry_readers.h"
#include "extract/decode/password_book.h"
#include "extract/decode/zip_crypto.h"
#include "extract/place/destination_tree.h"
#include "extract/place/disk_flush.h"
#include "extract/place/file_output.h"
#include "extract/place/pending_file.h"
#include "extract/plan/archive_plan.h"
#include "extract/plan/central_directory.h"
#include "extract/plan/entry_name.h"
#include "system/open_path.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace quillmere {

// What every archive's extraction needs and none keeps: allocated once per component.
struct ZipComponent::Scratch {
    std::mt19937_64 random{std::random_device{}()};
    DataBuffers buffers;
    std::vector<char> compare = std::vector<char>(256 * 1024);
};

namespace {

// Methods we read: stored, deflate, bzip2, LZMA, XZ ourselves; Zstandard and PPMd through libarchive.
// (99 is WinZip AES, whose real method is in the entry's AES field.)
const std::set<std::uint16_t> kSupportedMethods = {0, 8, 12, 14, 93, 95, 98, 99};
constexpr std::uint64_t kProgressStep = 8u << 20;
constexpr std::size_t kNameMax = 255;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; returns 0 or the errno of close.
    int reset() {
        int error = 0;
        if (fd_ >= 0 && close(fd_) != 0)
            error = errno;
        fd_ = -1;
        return error;
    }

  private:
    int fd_;
};

std::string dataFailureReason(archive* reader) {
    const char* text = archive_error_string(reader);
    const std::string_view message = text ? text : "";
    if (message.find("Unsupported ZIP compression") != std::string_view::npos ||
        message.find("compression method") != std::string_view::npos)
        return reason::kUnsupportedMethod;
    // libarchive reads no entry the directory calls encrypted; these are entries whose local header alone
    // says so.
    if (message.find("ncorrect passphrase") != std::string_view::npos)
        return reason::kWrongPassword;
    if (message.find("ncrypt") != std::string_view::npos ||
        message.find("assphrase") != std::string_view::npos)
        return reason::kPasswordNeeded;
    return reason::kDamagedData;
}

// What libarchive reads: the archive from where the archive itself starts, so that data in front of it
// (which shifts every stated offset) is invisible to it, up to end. Reads with pread; no descriptor moves.
class ArchiveWindow {
  public:
    ArchiveWindow(const ArchiveFile& file, std::uint64_t start, std::uint64_t end)
        : file_(file), start_(start), end_(end) {}

    void reset(std::uint64_t start, std::uint64_t end) {
        start_ = start;
        end_ = end;
    }

    int open(archive* reader) {
        position_ = 0;
        buffer_.resize(128 * 1024);
        archive_read_set_callback_data(reader, this);
        archive_read_set_read_callback(reader, &ArchiveWindow::read);
        archive_read_set_seek_callback(reader, &ArchiveWindow::seek);
        archive_read_set_skip_callback(reader, &ArchiveWindow::skip);
        return archive_read_open1(reader);
    }

  private:
    static la_ssize_t read(archive* reader, void* self, const void** buffer) {
        auto* window = static_cast<ArchiveWindow*>(self);
        *buffer = window->buffer_.data();
        for (;;) {
            const std::uint64_t at = window->start_ + window->position_;
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(window->buffer_.size(), window->end_ - std::min(window->end_, at)));
            const ssize_t n = want == 0 ? 0 : window->file_.read(window->buffer_.data(), want, at);
            if (n >= 0) {
                window->position_ += static_cast<std::uint64_t>(n);
                return n;
            }
            if (errno != EINTR) {
                archive_set_error(reader, errno, "read error");
                return -1;
            }
        }
    }
    static la_int64_t skip(archive*, void* self, la_int64_t request) {
        auto* window = static_cast<ArchiveWindow*>(self);
        const std::uint64_t left =
            window->end_ - window->start_ - std::min(window->position_, window->end_ - window->start_);
        const auto step =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)), left);
        window->position_ += step;
        return static_cast<la_int64_t>(step);
    }
    static la_int64_t seek(archive*, void* self, la_int64_t offset, int whence) {
        auto* window = static_cast<ArchiveWindow*>(self);
        const auto size = static_cast<la_int64_t>(window->end_ - window->start_);
        la_int64_t target = offset;
        if (whence == SEEK_CUR)
            target += static_cast<la_int64_t>(window->position_);
        else if (whence == SEEK_END)
            target += size;
        if (target < 0)
            return ARCHIVE_FATAL;
        window->position_ = static_cast<std::uint64_t>(target);
        return target;
    }

    const ArchiveFile& file_;
    std::uint64_t start_;
    std::uint64_t end_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_; // allocated when libarchive is first needed
};

std::string joinRelative(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Entries in the other methods, decompressed by libarchive.
class LibarchiveData : public EntryData {
  public:
    explicit LibarchiveData(archive* reader) : reader_(reader) {}

    Read next(const char*& block, std::size_t& size) override {
        const void* data = nullptr;
        la_int64_t offset = 0;
        int r;
        // Empty blocks (which libarchive gives, with no buffer, for some entries) carry nothing;
        // passed on, a null buffer would reset the caller's CRC.
        do {
            r = archive_read_data_block(reader_, &data, &size, &offset);
        } while (r == ARCHIVE_OK && size == 0);
        if (r == ARCHIVE_EOF)
            return Read::End;
        // libarchive reports a bad CRC as a warning: anything but OK ends the entry as a failure.
        if (r != ARCHIVE_OK || offset != static_cast<la_int64_t>(delivered_)) {
            failure = dataFailureReason(reader_);
            return Read::Failed;
        }
        delivered_ += size;
        block = static_cast<const char*>(data);
        return Read::Block;
    }

  private:
    archive* reader_;
    std::uint64_t delivered_ = 0;
};

// Whether a decoder set up for this entry stays within its memory bound (it reads the entry's header;
// an encrypted entry's is unreadable without its password, and only our own decoders, bounded, read it).
bool decoderFits(const ArchiveFile& file, const CentralEntry& entry) {
    if (entry.encrypted())
        return true;
    unsigned char head[kDecoderHeadSize];
    const ssize_t n =
        file.read(head, std::min<std::uint64_t>(sizeof head, entry.compressedSize), entry.dataStart());
    // Both methods count: libarchive decodes by the local header's.
    return n >= 0 && decoderMemoryAcceptable(entry.method, head, static_cast<std::size_t>(n)) &&
           decoderMemoryAcceptable(entry.localMethod, head, static_cast<std::size_t>(n));
}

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
    archive* seek(std::size_t position) {
        if (alone_ && position < entries_.size()) {
            // Its header, its data and a data descriptor after it.
            const CentralEntry& entry = entries_[position];
            restart();
            window_.reset(
                entry.localHeaderOffset,
                std::min(file_.size(), entry.dataEnd() + std::min<std::uint64_t>(24, file_.size())));
            visited_ = position;
        }
        if (opened_ && visited_ > position)
            restart();
        if (!opened_) {
            opened_ = true;
            reader_.reset(archive_read_new());
            if (alone_)
                archive_read_support_format_zip_streamable(reader_.get());
            else
                archive_read_support_format_zip_seekable(reader_.get());
            // Every entry's CRC-32 is checked by the caller against the central directory.
            archive_read_set_format_option(reader_.get(), "zip", "ignorecrc32", "1");
            if (window_.open(reader_.get()) != ARCHIVE_OK)
                broken_ = true;
        }
        while (!broken_ && visited_ <= position) {
            // libarchive decodes some entries as it passes them (a link's target), so it passes none whose
            // decoder would take more memory than we allow.
            if (visited_ < entries_.size() && !passable(entries_[visited_])) {
                broken_ = true;
                break;
            }
            archive_entry* header = nullptr;
            const int r = archive_read_next_header(reader_.get(), &header);
            if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) {
                broken_ = true;
                break;
            }
            ++visited_;
            if (visited_ == position + 1)
                return r == ARCHIVE_FAILED ? nullptr : reader_.get();
        }
        return nullptr;
    }

    LibarchiveCursor(const LibarchiveCursor&) = delete;
    LibarchiveCursor& operator=(const LibarchiveCursor&) = delete;

  private:
    void restart() {
        reader_.reset();
        opened_ = false;
        broken_ = false;
        visited_ = 0;
    }

    // libarchive decodes a link's target as it passes the entry, with the decoder and dictionary the entry
    // states; compressed links other than deflate are not passed (links are refused anyway).
    bool passable(const CentralEntry& entry) const {
        const auto plain = [](std::uint16_t method) { return method == 0 || method == 8; };
        if (entry.unixType() == S_IFLNK && (!plain(entry.method) || !plain(entry.localMethod)))
            return false;
        return decoderFits(file_, entry);
    }

    ArchiveWindow window_;
    const ArchiveFile& file_;
    const std::vector<CentralEntry>& entries_;
    bool alone_;
    std::unique_ptr<archive, ArchiveFree> reader_;
    bool opened_ = false;
    bool broken_ = false;
    std::size_t visited_ = 0;
};

class Extraction {
  public:
    Extraction(const std::string& archivePath, const ArchiveFile& archiveFile, LibarchiveCursor& cursor,
               DestinationTree& tree, ArchiveOutcome& outcome, const ExtractionHooks& hooks,
               bool recreateFolders, bool restoreTimes, mode_t umask, std::uint64_t total,
               ZipComponent::Scratch& scratch)
        : archivePath_(archivePath), archiveFile_(archiveFile), cursor_(cursor), tree_(tree),
          outcome_(outcome), hooks_(hooks), recreateFolders_(recreateFolders), restoreTimes_(restoreTimes),
          umask_(umask), total_(total), random_(scratch.random), buffers_(scratch.buffers),
          compareBuffer_(scratch.compare) {}

    // position: the entry's place in local-header order. Returns false when the stop flag ended it.
    bool entry(const CentralEntry& entry, std::size_t position) {
        if (entry.damaged)
            return problem(entry, reason::kDamagedData);
        if (!entry.localNameMatches)
            return problem(entry, reason::kNamesDisagree);
        const EntryPath path = confineEntryPath(entry.name);
        if (path.verdict == EntryPath::Verdict::Unsafe)
            return problem(entry, reason::kUnsafePath);
        if (path.verdict == EntryPath::Verdict::Destination) // a folder entry "." or "/": nothing to make
            return entry.isDirectory() ? true : problem(entry, reason::kUnsafePath);
        const unsigned type = entry.unixType();
        if (type == S_IFLNK)
            return problem(entry, reason::kLinkNotCreated);
        // A FIFO entry with data is what zip stores for a file read from a pipe: its data is a plain file.
        const bool pipedFile = type == S_IFIFO && entry.uncompressedSize > 0;
        if (type == S_IFCHR || type == S_IFBLK || (type == S_IFIFO && !pipedFile) || type == S_IFSOCK)
            return problem(entry, reason::kSpecialFile);
        for (const std::string& component : path.components)
            if (component.size() > kNameMax)
                return problem(entry, reason::kNameTooLong);
        if (entry.isDirectory())
            return folderEntry(entry, path.components);
        if (!kSupportedMethods.count(entry.method))
            return problem(entry, reason::kUnsupportedMethod);
        if (entry.encrypted())
            return encryptedEntry(entry, path.components, position);
        return fileEntry(entry, path.components, position);
    }

    void progress() {
        if (hooks_.progress)
            hooks_.progress(done_, total_);
    }

  private:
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
    // password" (or "password needed" when it was skipped before any was typed for it).
    bool encryptedEntry(const CentralEntry& entry, const std::vector<std::string>& components,
                        std::size_t position) {
        PasswordBook* book = hooks_.passwords;
        if (!book || skipArchive_ || book->skippingAll())
            return problem(entry, reason::kPasswordNeeded);
        EntryLock lock;
        if (std::string why = readEntryLock(archiveFile_, entry, lock); !why.empty())
            return problem(entry, std::move(why));
        EntryTrial trial;
        for (std::size_t i = 0; i < book->known().size(); ++i)
            if (const auto done = tryPassword(entry, components, position, lock, i, trial))
                return *done;
        if (trial.damaged)
            return problem(entry, trial.dataFailure);
        bool wrongBefore = false;
        for (;;) {
            if (!hooks_.askPassword)
                return problem(entry, trial.verdict(wrongBefore));
            PasswordAnswer answer = hooks_.askPassword({archivePath_, std::string(entry.name), wrongBefore});
            if (stopRequested())
                return false;
            if (answer.choice != PasswordAnswer::Choice::Ok) {
                if (answer.choice == PasswordAnswer::Choice::SkipAll)
                    book->skipAll();
                else
                    skipArchive_ = true;
                return problem(entry, trial.verdict(wrongBefore));
            }
            book->add(answer.password.view()); // tried on every later encrypted entry, right or wrong here
            const auto& known = book->known();
            const std::size_t index = static_cast<std::size_t>(
                std::find(known.begin(), known.end(), answer.password) - known.begin());
            answer.password.clear();
            if (index < known.size())
                if (const auto done = tryPassword(entry, components, position, lock, index, trial))
                    return *done;
            if (trial.damaged)
                return problem(entry, trial.dataFailure);
            wrongBefore = true;
        }
    }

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
    std::optional<bool> tryPassword(const CentralEntry& entry, const std::vector<std::string>& components,
                                    std::size_t position, const EntryLock& lock, std::size_t index,
                                    EntryTrial& trial) {
        const std::unique_ptr<EntryKey> key = EntryKey::open(lock, book().known()[index].view());
        if (!key)
            return std::nullopt;
        if (!hasOwnDecoder(lock.method)) // the password is accepted, the method is none of ours
            return problem(entry, reason::kUnsupportedMethod);
        const bool believed = lock.cipher == EntryLock::Cipher::Aes || confirmed_.count(index) != 0 ||
                              std::find(trial.failedOnData.begin(), trial.failedOnData.end(), index) !=
                                  trial.failedOnData.end();
        key_ = key.get();
        dataFailure_.clear();
        const std::uint64_t doneBefore = done_;
        const bool result = fileEntry(entry, components, position);
        key_ = nullptr;
        if (dataFailure_.empty()) {
            confirmed_.insert(index);
            return result;
        }
        done_ = doneBefore; // the progress of a failed try is undone
        trial.damaged = trial.damaged || believed;
        trial.failedOnData.push_back(index);
        trial.dataFailure = dataFailure_;
        return std::nullopt;
    }

    PasswordBook& book() const { return *hooks_.passwords; }

    bool problem(const CentralEntry& entry, std::string why) {
        outcome_.addProblem(std::string(entry.name), std::move(why));
        return true;
    }

    bool stopRequested() const { return hooks_.stop && hooks_.stop->load(std::memory_order_relaxed); }

    static std::string writeFailure(int error) {
        if (error == ENOSPC || error == EDQUOT || error == EFBIG)
            return reason::kNotEnoughSpace;
        return error == ENAMETOOLONG ? reason::kNameTooLong : reason::cannotWrite(error);
    }

    // Opens the folder for components, reporting folders that had to take a new name.
    bool openFolder(const CentralEntry& entry, const std::vector<std::string>& components,
                    DestinationTree::Folder& folder, bool fromFolderEntry) {
        folder = tree_.folder(components, fromFolderEntry);
        // A folder made after the last file was linked (a folder entry) would otherwise miss the last flush.
        if (folder.made && hooks_.flush && folder.error == 0 && tree_.onDestinationDevice(folder.id))
            hooks_.flush->folderMade();
        for (const auto& [archiveFolder, written] : folder.renamed)
            outcome_.addRename(archiveFolder + "/", written); // a folder, marked as such
        if (folder.error != 0) {
            problem(entry, writeFailure(folder.error));
            return false;
        }
        return true;
    }

    bool folderEntry(const CentralEntry& entry, const std::vector<std::string>& components) {
        if (!recreateFolders_)
            return true;
        DestinationTree::Folder folder;
        if (!openFolder(entry, components, folder, true))
            return true;
        const int permissions = entry.unixPermissions();
        const int mode =
            permissions < 0 ? -1 : static_cast<int>(static_cast<mode_t>(permissions) & 0777 & ~umask_);
        tree_.rememberFolderAttributes(folder.id, std::string(entry.name), mode,
                                       restoreTimes_ && entry.hasModificationTime,
                                       static_cast<std::time_t>(entry.modificationTime),
                                       static_cast<long>(entry.modificationNanoseconds));
        return true;
    }

    bool enoughSpace(int folderFd, std::uint64_t size) {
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

    // Whether the entry's data (read by one of our readers, checked against its size and CRC) equals the
    // file open on existing. Nothing is written.
    bool dataEquals(const CentralEntry& entry, EntryData& data, int existing) {
        std::vector<char>& compare = compareBuffer_;
        std::uint64_t offset = 0;
        std::uint32_t crc = 0;
        for (;;) {
            if (stopRequested())
                return false;
            const char* block = nullptr;
            std::size_t size = 0;
            const EntryData::Read r = data.next(block, size);
            if (r == EntryData::Read::Failed)
                return false; // the write below reads it again and reports why
            if (r == EntryData::Read::End)
                break;
            if (size > entry.uncompressedSize - offset)
                return false;
            for (std::size_t got = 0; got < size;) {
                const std::size_t want = std::min(size - got, compare.size());
                const ssize_t n = pread(existing, compare.data(), want, static_cast<off_t>(offset + got));
                if (n <= 0 || std::memcmp(compare.data(), block + got, static_cast<std::size_t>(n)) != 0)
                    return false;
                got += static_cast<std::size_t>(n);
            }
            crc = crc32Update(crc, block, size);
            offset += size;
        }
        return offset == entry.uncompressedSize && crc == entry.crc;
    }

    void alreadyThere(const CentralEntry& entry) {
        ++outcome_.filesAlreadyThere;
        done_ += entry.uncompressedSize;
    }

    // Files decompressed ahead take disk space that a run on one thread would not have taken: when an
    // entry finds too little, that space is given back (and nothing more is prepared) and it is tried
    // again, so that a nearly full disk gives the same result as on one thread.
    bool fileEntry(const CentralEntry& entry, const std::vector<std::string>& components,
                   std::size_t position) {
        const std::size_t problems = outcome_.problems.size();
        const ArchiveStatus status = outcome_.status;
        const bool result = fileEntryOnce(entry, components, position);
        EntryPreparer* preparer = hooks_.preparer;
        if (!preparer || preparer->givenUp() || outcome_.problems.size() != problems + 1 ||
            outcome_.problems.back().reason != reason::kNotEnoughSpace)
            return result;
        outcome_.problems.pop_back();
        outcome_.status = status;
        preparer->giveUp();
        knownFree_ = 0;
        return fileEntryOnce(entry, components, position);
    }

    bool fileEntryOnce(const CentralEntry& entry, const std::vector<std::string>& components,
                       std::size_t position) {
        std::vector<std::string> folders;
        if (recreateFolders_)
            folders.assign(components.begin(), components.end() - 1);
        DestinationTree::Folder folder;
        if (!openFolder(entry, folders, folder, false))
            return true;
        const std::string& name = components.back();
        // The same contents already there: left as they are, before anything is created (so also on a
        // full disk). Entries libarchive reads cannot be read twice, and AE-2 entries have no CRC to find
        // them by, so those are compared once written. (The reader for the write is made now but reads
        // nothing until the comparison is over; the two share the buffers.)
        const bool ours = key_ || hasOwnReader(entry);
        const bool crcStored = !key_ || key_->lock().crcStored;
        const bool compareFirst = ours && crcStored;
        if (!key_ && ours && hooks_.preparer)
            if (std::optional<PreparedFile> ready =
                    hooks_.preparer->take(hooks_.archiveIndex, position, [&](std::uint64_t written) {
                        if (hooks_.progress)
                            hooks_.progress(done_ + written, total_);
                    }))
                if (const std::optional<bool> done = placePrepared(entry, folder, name, *ready))
                    return *done;
        std::unique_ptr<EntryData> data = ownReader(entry);
        if (compareFirst &&
            tree_.findSame(folder.id, name, entry.uncompressedSize, entry.crc,
                           [&](int existing) { return dataEquals(entry, *ownReader(entry), existing); })) {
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
                if (sinceProgress >= kProgressStep) {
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
        if (const int error = beforeLink(folder, out.fd(), std::nullopt); error != 0)
            return discard(entry, out, writeFailure(error));
        if (stopRequested())
            return false; // stopped while its flush ran: the pending file goes with `out`
        const auto placement = tree_.place(folder.id, name, out, written, crc);
        const int closeError = out.close();
        return placed(entry, folder, placement, written, attributeError, closeError);
    }

    // A file decompressed ahead on another thread: left when the same contents stand there, else placed.
    // Nothing when it cannot be linked where it belongs (another file system): extracted here instead.
    std::optional<bool> placePrepared(const CentralEntry& entry, const DestinationTree::Folder& folder,
                                      const std::string& name, PreparedFile& ready) {
        if (tree_.findSame(folder.id, name, ready.size, ready.crc,
                           [&](int existing) { return sameContents(ready.file.fd(), existing); })) {
            alreadyThere(entry);
            return discard(entry, ready.file, {});
        }
        if (stopRequested())
            return false;
        if (const int error = beforeLink(folder, ready.file.fd(), ready.flushMark); error != 0) {
            done_ += ready.size;
            return discard(entry, ready.file, writeFailure(error));
        }
        if (stopRequested())
            return false; // stopped while its flush ran: it goes unnamed
        const auto placement = tree_.place(folder.id, name, ready.file, ready.size, ready.crc);
        if (placement.result == DestinationTree::Placed::Failed && placement.error == EXDEV)
            return std::nullopt;
        const int closeError = ready.file.close();
        done_ += ready.size;
        return placed(entry, folder, placement, ready.size, ready.attributeError, closeError);
    }

    // A file gets its name only once its data are on the disk: grouped under one flush with whatever else
    // was written on the destination's file system, alone on another one. mark: when the file was done,
    // for a file written ahead. 0 or the errno that leaves it unnamed.
    int beforeLink(const DestinationTree::Folder& folder, int fd, std::optional<std::uint64_t> mark) {
        DiskFlush* flush = hooks_.flush;
        if (!flush)
            return 0;
        const int error = !tree_.onDestinationDevice(folder.id)
                              ? flush->coverAlone(fd)
                              : flush->cover(mark ? *mark : flush->written(fd), fd);
        if (error == 0)
            flush->linking(fd);
        return error;
    }

    bool placed(const CentralEntry& entry, const DestinationTree::Folder& folder,
                const DestinationTree::Placement& placement, std::uint64_t written, int attributeError,
                int closeError) {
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

    // While a password is tried, a failure of the data is no problem yet: a wrong password that passed
    // the check explains it as well as damage does, and the caller decides which it was. Returns the
    // reason to report now, or nothing.
    std::string passwordFailure(std::string why) {
        if (key_ && !why.empty()) {
            dataFailure_ = std::move(why);
            return {};
        }
        return why;
    }

    // Our own reader of the entry: decrypted with the password being tried, if any.
    std::unique_ptr<EntryData> ownReader(const CentralEntry& entry) {
        return key_ ? encryptedData(*key_, entry, buffers_) : ownData(archiveFile_, entry, buffers_);
    }

    // Drops the pending file; why (if any) is the entry's problem, and so is a temporary that stays.
    bool discard(const CentralEntry& entry, PendingFile& out, std::string why) {
        const int error = out.close();
        if (!why.empty())
            problem(entry, std::move(why));
        if (error != 0)
            problem(entry, reason::cannotWrite(error));
        return true;
    }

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
};

} // namespace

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
    FileDescriptor destination(hooks.destinationFd >= 0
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

        DestinationTree tree(destination.release(), hooks.folderIndexes);
        const std::string& damage = plan->directory.damage;
        LibarchiveCursor cursor(plan->file, plan->directory.archiveStart, entries, !damage.empty());
        Extraction extraction(archive_, plan->file, cursor, tree, outcome, hooks, recreateFolders_,
                              restoreTimes_, umask_, total, *scratch_);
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
        } catch (...) {
            failed = true;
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
                outcome.filesWritten + outcome.filesAlreadyThere + outcome.foldersCreated > 0;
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
