#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {

enum class ArchiveStatus {
    Ok,       // every entry written, or left because the same contents were already there
    Problems, // at least one entry refused or failed
    Failed,   // the archive could not be opened or read as a zip, or was refused whole
};

const char* statusWord(ArchiveStatus status); // "ok", "problems", "failed"

// Reason texts, exactly as the user reads them.
namespace reason {
inline constexpr const char* kDamagedData = "damaged data";
inline constexpr const char* kPasswordNeeded = "password needed";
inline constexpr const char* kWrongPassword = "wrong password";
inline constexpr const char* kUnsupportedMethod = "unsupported compression method";
inline constexpr const char* kNeedsTooMuchMemory = "needs too much memory"; // a decoder beyond our bound
inline constexpr const char* kUnsafePath = "unsafe path refused";
inline constexpr const char* kLinkNotCreated = "link not created";
inline constexpr const char* kSpecialFile = "special file not created";
inline constexpr const char* kNamesDisagree = "names in the archive disagree";
inline constexpr const char* kNameTooLong = "name too long";
inline constexpr const char* kNotEnoughSpace = "not enough space";
inline constexpr const char* kNotAZip = "not a zip archive";
inline constexpr const char* kArchiveDamaged = "archive is damaged";
inline constexpr const char* kOverlapping = "overlapping entries refused";
std::string cannotWrite(int error);                    // "cannot write: REASON"
std::string cannotOpen(int error);                     // "cannot open: REASON"
std::string archiveDamaged(const std::string& detail); // "archive is damaged: DETAIL"
// The line of an archive read from its entries' own headers because its directory could not be used.
std::string readFromLocalHeaders(const std::string& detail);
} // namespace reason

struct EntryProblem {
    std::string entry;  // the entry's name as the archive gives it (decoded to UTF-8 where possible)
    std::string reason; // one of the reason texts
};

// An entry written under a new name because its own was taken: a note, not a problem.
struct EntryRename {
    std::string entry;     // as the archive names it ("docs/" for a folder)
    std::string writtenAs; // relative to the destination
};

// What one extraction did. Problems and renames are kept one by one; the rest are counted.
struct ArchiveOutcome {
    ArchiveStatus status = ArchiveStatus::Ok;
    std::string archiveReason; // for Failed: why the archive as a whole could not be extracted
    std::vector<EntryProblem> problems;
    std::vector<EntryRename> renames;
    std::uint64_t filesWritten = 0;
    std::uint64_t filesAlreadyThere = 0;
    std::uint64_t folderEntries = 0; // folder entries that stand in the destination (made or already there)
    std::uint64_t bytesWritten = 0;
    std::uint64_t leftoversRemoved = 0; // temporaries of killed earlier runs removed from the destination
    bool stopped = false;               // the stop flag ended the extraction early
    std::string namesReadAs;            // a note: the unflagged names were read in this code page
    std::string ownFolder;              // a note: extracted into this folder of its own (relative)

    void addProblem(std::string entry, std::string why);
    void addRename(std::string entry, std::string writtenAs);
    void fail(std::string why);
};

} // namespace quillmere
