#pragma once

#include <functional>
#include <string_view>

namespace quillmere {

// Calls visit(name, d_type) for every entry of the open folder fd but "." and "..", reading it with
// getdents64 (d_type may be DT_UNKNOWN where the file system does not fill it in). A NUL follows the
// name's bytes, so name.data() may be handed to system calls as it is. The descriptor is not
// closed. Returns 0, or the errno that ended the listing part-way.
int forEachDirectoryEntry(int fd,
                          const std::function<void(std::string_view name, unsigned char type)>& visit);

} // namespace quillmere
