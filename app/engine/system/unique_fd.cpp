#include "unique_fd.h"

#include <cerrno>
#include <unistd.h>

namespace quillmere {

int UniqueFd::reset(int fd) {
    int error = 0;
    if (fd_ >= 0 && close(fd_) != 0)
        error = errno;
    fd_ = fd;
    return error;
}

} // namespace quillmere
