#pragma once

#include "central_directory.h"

#include <cstddef>
#include <sys/types.h>

namespace quillmere {

// The process's umask, read without changing it.
mode_t processUmask();

// Writes all of data to fd: 0 or an errno.
int writeAll(int fd, const char* data, std::size_t size);

// Gives a written file the entry's permission bits (without set-id or sticky bits, within umask) and,
// when asked, its stored modification time: 0 or the errno of the first that failed.
int applyFileAttributes(int fd, const CentralEntry& entry, bool restoreTime, mode_t umask);

} // namespace quillmere
