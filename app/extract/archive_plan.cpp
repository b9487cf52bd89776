#include "archive_plan.h"

#include "archive_outcome.h"
#include "system/open_path.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillmere {
namespace {

std::string formatFailure(const ZipFormatError& error) {
    switch (error.kind()) {
    case ZipFormatError::Kind::NotZip:
        return reason::kNotAZip;
    case ZipFormatError::Kind::Damaged:
        return reason::kArchiveDamaged;
    case ZipFormatError::Kind::Overlapping:
        return reason::kOverlapping;
    }
    return reason::kArchiveDamaged;
}

} // namespace

ArchivePlan::~ArchivePlan() {
    if (fd >= 0)
        close(fd);
}

void readArchivePlan(const std::string& path, ArchivePlan& plan, bool& opened,
                     const std::optional<NameEncoding>& nameEncoding) {
    plan.path = path;
    opened = false;
    const int fd = openPath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        plan.failure = reason::cannotOpen(-fd);
        return;
    }
    plan.fd = fd;
    opened = true;
    if (fstat(fd, &plan.st) != 0) {
        plan.failure = reason::cannotOpen(errno);
        return;
    }
    if (!S_ISREG(plan.st.st_mode)) {
        plan.failure = S_ISDIR(plan.st.st_mode) ? reason::cannotOpen(EISDIR)
                                                : std::string("cannot open: not a regular file");
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        plan.failure = reason::cannotOpen(errno);
        return;
    }
    try {
        plan.directory = readCentralDirectory(fd, static_cast<std::uint64_t>(plan.st.st_size), nameEncoding);
    } catch (const ZipFormatError& error) {
        plan.failure = formatFailure(error);
    }
}

} // namespace quillmere
