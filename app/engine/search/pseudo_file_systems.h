#pragma once

#include <string_view>

namespace quillmere {

// File systems that hold no user files (proc, sysfs, devtmpfs, cgroup ...): the search never enters them
// below its start folder, and the drive lists do not offer them.
bool isPseudoFileSystem(std::string_view type);

} // namespace quillmere
