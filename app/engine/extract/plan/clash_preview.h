#pragma once

#include "name_encoding.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One entry of a batch that would be written under a new name.
struct Clash {
    std::size_t archive = 0; // index in the batch
    std::string entry;       // as the archive names it ("docs/" for a folder)
    std::string newName;     // relative to the destination
    bool operator==(const Clash&) const = default;
};

// What the batch would do to the destination, worked out from the archives' central directories and the
// names, sizes and checksums of what the destination holds, before anything is written. Names are chosen
// as the extraction chooses them (list order, archive by archive, entry by entry; the same contents
// under the name or a numbered variant of it are no clash).
struct ClashPreview {
    std::vector<Clash> clashes;
    std::vector<bool> readable; // per archive: its plan was read and took part
    // Per archive: the folder of its own it would go to with "One Folder per Archive" (empty for an
    // archive that took no part, which goes to the destination itself).
    std::vector<std::string> ownFolders;
};

// The archive's name without ".zip" (or ".zip.001"), as its own folder is called.
std::string archiveFolderName(const std::string& archivePath);

// Reads the plans on up to `threads` threads and compares them with each other and with the destination
// (opened read-only; a folder that cannot be read counts as empty). Stops early, with what it has, when
// stop is set.
ClashPreview previewClashes(const std::vector<std::string>& archives, const std::string& destination,
                            unsigned threads, const std::optional<NameEncoding>& nameEncoding,
                            const std::atomic<bool>* stop = nullptr);

} // namespace quillmere
