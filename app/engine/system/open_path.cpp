#include "open_path.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {

int openPath(const std::string& path, int flags) {
    if (path.size() < PATH_MAX) {
        const int fd = open(path.c_str(), flags);
        return fd >= 0 ? fd : -errno;
    }
    // Walk in pieces that each fit PATH_MAX, cut at a "/", so that links inside the path resolve as usual.
    int at = AT_FDCWD;
    std::size_t start = 0;
    if (path[0] == '/') {
        at = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (at < 0)
            return -errno;
        start = 1;
    }
    for (;;) {
        while (start < path.size() && path[start] == '/')
            ++start;
        const bool last = path.size() - start < PATH_MAX;
        std::size_t end = path.size();
        if (!last) {
            end = path.rfind('/', start + PATH_MAX - 1);
            if (end == std::string::npos || end <= start) {
                if (at != AT_FDCWD)
                    close(at);
                return -ENAMETOOLONG; // one component longer than PATH_MAX
            }
        }
        const std::string piece = path.substr(start, end - start);
        const int fd = openat(at, piece.c_str(), last ? flags : O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        if (at != AT_FDCWD)
            close(at);
        if (fd < 0)
            return -error;
        if (last)
            return fd;
        at = fd;
        start = end + 1;
    }
}

} // namespace quillmere
