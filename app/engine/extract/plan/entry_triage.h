#pragma once

#include "central_directory.h"

#include <string>
#include <vector>

namespace quillmere {

// How the extraction treats one entry, decided from the directory alone. The committer follows it entry
// by entry, the threads that prepare files ahead take from it the files they may write, and the clash
// preview the names that will be taken: one rule, so that a run on many threads does what a run on one
// does, and the preview says what the extraction then does.
struct EntryTriage {
    enum class Kind {
        Refused,       // reported with `refusal`; nothing is written
        Nothing,       // a folder entry for the destination itself ("." or "/")
        Folder,        // made (with its stored folders recreated)
        File,          // decoded and written by the committer (libarchive, LZMA, XZ)
        FileAhead,     // decoded by our own reader, also ahead on another thread
        EncryptedFile, // decoded by the committer once a password opens it
    };
    Kind kind = Kind::Refused;
    const char* refusal = nullptr;       // for Refused: the reason reported
    std::vector<std::string> components; // for a folder or a file: its path inside the destination

    bool file() const { return kind == Kind::File || kind == Kind::FileAhead || kind == Kind::EncryptedFile; }
    // Whether the extraction makes or writes anything for the entry.
    bool writes() const { return file() || kind == Kind::Folder; }
};

EntryTriage classifyEntry(const CentralEntry& entry);

} // namespace quillmere
