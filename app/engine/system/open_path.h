#pragma once

#include <string>

namespace quillmere {

// open() that also reaches paths longer than PATH_MAX: such a path is walked component by component with
// openat, following links in its folders as open() would. Returns a descriptor, or -errno.
int openPath(const std::string& path, int flags);

} // namespace quillmere
