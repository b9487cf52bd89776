#include "entry_triage.h"

#include "entry_name.h"
#include "extract/decode/entry_readers.h"
#include "extract/report/archive_outcome.h"
#include "system/file_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <sys/stat.h>

namespace quillmere {
namespace {

// Methods we read: stored, deflate, bzip2, LZMA, XZ ourselves; Zstandard and PPMd through libarchive.
// (99 is WinZip AES, whose real method is in the entry's AES field.)
constexpr std::array<std::uint16_t, 8> kSupportedMethods = {0, 8, 12, 14, 93, 95, 98, 99};

EntryTriage refused(const char* why) {
    EntryTriage triage;
    triage.refusal = why;
    return triage;
}

} // namespace

EntryTriage classifyEntry(const CentralEntry& entry) {
    if (entry.damaged)
        return refused(reason::kDamagedData);
    if (!entry.localNameMatches)
        return refused(reason::kNamesDisagree);
    EntryPath path = confineEntryPath(entry.name);
    if (path.verdict == EntryPath::Verdict::Unsafe)
        return refused(reason::kUnsafePath);
    if (path.verdict == EntryPath::Verdict::Destination) { // a folder entry "." or "/": nothing to make
        if (!entry.isDirectory())
            return refused(reason::kUnsafePath);
        EntryTriage nothing;
        nothing.kind = EntryTriage::Kind::Nothing;
        return nothing;
    }
    const unsigned type = entry.unixType();
    if (type == S_IFLNK)
        return refused(reason::kLinkNotCreated);
    // A FIFO entry with data is what zip stores for a file read from a pipe: its data is a plain file.
    const bool pipedFile = type == S_IFIFO && entry.uncompressedSize > 0;
    if (type == S_IFCHR || type == S_IFBLK || (type == S_IFIFO && !pipedFile) || type == S_IFSOCK)
        return refused(reason::kSpecialFile);
    if (std::any_of(path.components.begin(), path.components.end(),
                    [](const std::string& component) { return component.size() > kNameMax; }))
        return refused(reason::kNameTooLong);

    EntryTriage triage;
    triage.components = std::move(path.components);
    if (entry.isDirectory()) {
        triage.kind = EntryTriage::Kind::Folder;
        return triage;
    }
    if (std::find(kSupportedMethods.begin(), kSupportedMethods.end(), entry.method) ==
        kSupportedMethods.end())
        return refused(reason::kUnsupportedMethod);
    if (entry.encrypted()) {
        triage.kind = EntryTriage::Kind::EncryptedFile;
        return triage;
    }
    // LZMA and XZ may each take up to a gigabyte: they stay with the committer, one at a time. So does
    // a file whose stored type is none of a plain file's.
    const bool plain = type == 0 || type == S_IFREG || pipedFile;
    triage.kind = hasOwnReader(entry) && entry.method != 14 && entry.method != 95 && plain
                      ? EntryTriage::Kind::FileAhead
                      : EntryTriage::Kind::File;
    return triage;
}

} // namespace quillmere
