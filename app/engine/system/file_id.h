#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <sys/types.h>

namespace quillmere {

// What tells one file or folder from every other while it exists: its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const FileId&) const = default;
};

struct FileIdHash {
    std::size_t operator()(const FileId& id) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                                          static_cast<std::uint64_t>(id.device));
    }
};

} // namespace quillmere
