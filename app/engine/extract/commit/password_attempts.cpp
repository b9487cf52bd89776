// The passwords tried on an encrypted entry: the run's own first, then whatever the user types.
#include "archive_committer.h"

#include "extract/decode/encrypted_data.h"
#include "extract/decode/entry_readers.h"
#include "extract/decode/password_book.h"

#include <algorithm>
#include <utility>

namespace quillmere {

bool ArchiveCommitter::encryptedEntry(const CentralEntry& entry, const EntryTriage& triage,
                                      std::size_t position) {
    PasswordBook* book = hooks_.passwords;
    if (!book || skipArchive_ || book->skippingAll())
        return problem(entry, reason::kPasswordNeeded);
    EntryLock lock;
    if (std::string why = readEntryLock(archiveFile_, entry, lock); !why.empty())
        return problem(entry, std::move(why));
    EntryTrial trial;
    // Passwords given earlier (a password file, or typed for earlier entries) that do not open this entry
    // make it "wrong password", whether or not anyone is asked after them.
    bool triedAny = !book->known().empty();
    for (std::size_t i = 0; i < book->known().size(); ++i)
        if (const auto done = tryPassword(entry, triage, position, lock, i, trial))
            return *done;
    if (trial.damaged)
        return problem(entry, trial.dataFailure);
    bool wrongBefore = false; // the password just typed did not open it
    for (;;) {
        if (!hooks_.askPassword)
            return problem(entry, trial.verdict(triedAny));
        PasswordAnswer answer = hooks_.askPassword({archivePath_, std::string(entry.name), wrongBefore});
        if (stopRequested())
            return false;
        if (answer.choice != PasswordAnswer::Choice::Ok) {
            if (answer.choice == PasswordAnswer::Choice::SkipAll)
                book->skipAll();
            else
                skipArchive_ = true;
            return problem(entry, trial.verdict(triedAny));
        }
        book->add(answer.password.view()); // tried on every later encrypted entry, right or wrong here
        const auto& known = book->known();
        const std::size_t index =
            static_cast<std::size_t>(std::find(known.begin(), known.end(), answer.password) - known.begin());
        answer.password.clear();
        if (index < known.size())
            if (const auto done = tryPassword(entry, triage, position, lock, index, trial))
                return *done;
        if (trial.damaged)
            return problem(entry, trial.dataFailure);
        wrongBefore = triedAny = true;
    }
}

std::optional<bool> ArchiveCommitter::tryPassword(const CentralEntry& entry, const EntryTriage& triage,
                                                  std::size_t position, const EntryLock& lock,
                                                  std::size_t index, EntryTrial& trial) {
    const std::unique_ptr<EntryKey> key = EntryKey::open(lock, book().known()[index].view());
    if (!key)
        return std::nullopt;
    if (!hasOwnDecoder(lock.method)) // the password is accepted, the method is none of ours
        return problem(entry, reason::kUnsupportedMethod);
    const bool believed =
        lock.cipher == EntryLock::Cipher::Aes || confirmed_.count(index) != 0 ||
        std::find(trial.failedOnData.begin(), trial.failedOnData.end(), index) != trial.failedOnData.end();
    key_ = key.get();
    dataFailure_.clear();
    const std::uint64_t doneBefore = done_;
    const bool result = fileEntry(entry, triage, position);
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

std::string ArchiveCommitter::passwordFailure(std::string why) {
    if (key_ && !why.empty()) {
        dataFailure_ = std::move(why);
        return {};
    }
    return why;
}

} // namespace quillmere
