#include "archive_plan.h"

#include "extract/report/archive_outcome.h"
#include "system/open_path.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {
namespace {

// More parts than this are no split archive anyone made, and would take as many descriptors.
constexpr std::uint32_t kMaxParts = 1000;

std::string formatFailure(const ZipFormatError& error) {
    switch (error.kind()) {
    case ZipFormatError::Kind::NotZip:
        return reason::kNotAZip;
    case ZipFormatError::Kind::Damaged:
        return reason::archiveDamaged(error.what());
    case ZipFormatError::Kind::Overlapping:
        return reason::kOverlapping;
    }
    return reason::archiveDamaged(error.what());
}

bool endsWithNoCase(const std::string& text, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string missingPart(const std::string& partPath) {
    return "cannot open: part " + baseName(partPath) + " is missing";
}

// name.zip.002, name.zip.003 ... after name.zip.001: a plain split of the bytes.
void addByteParts(const std::string& path, ArchivePlan& plan) {
    const std::string stem = path.substr(0, path.size() - 3);
    const auto partPath = [&](std::uint32_t k) {
        char number[16];
        std::snprintf(number, sizeof number, "%03u", k);
        return stem + number;
    };
    for (std::uint32_t k = 2; k <= kMaxParts; ++k) {
        std::uint64_t size = 0;
        std::string failure;
        const int fd = openPart(partPath(k), size, failure);
        if (fd == -ENOENT) {
            // The set ends here, unless a later part shows that this one is missing.
            struct stat st {};
            if (stat(partPath(k + 1).c_str(), &st) == 0)
                plan.failure = missingPart(partPath(k));
            break;
        }
        if (fd < 0) {
            plan.failure = failure;
            return;
        }
        plan.file.add(fd, size);
    }
    if (!plan.failure.empty())
        return;
    // No end record, and every part as large as the first (the last part of a set is most often
    // smaller): the set goes on in a part that is not there. Otherwise it was cut or damaged.
    try {
        findEndRecord(plan.file);
    } catch (const ZipFormatError&) {
        if (plan.file.size() == plan.file.partSize(0) * plan.file.parts())
            plan.failure = missingPart(partPath(static_cast<std::uint32_t>(plan.file.parts()) + 1));
    }
}

// name.z01, name.z02 ... before name.zip, which the end record says is the last of disks + 1 parts.
void addDiskParts(const std::string& path, std::uint32_t disks, ArchivePlan& plan) {
    const bool upper = endsWithNoCase(path, ".zip") && path[path.size() - 3] == 'Z';
    const std::string stem = endsWithNoCase(path, ".zip") ? path.substr(0, path.size() - 4) : path;
    ArchiveFile parts;
    parts.setDiskNumbered(true);
    for (std::uint32_t k = 1; k <= disks; ++k) {
        if (k >= kMaxParts) {
            plan.failure = "cannot open: more parts than a split archive has";
            return;
        }
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%c%02u", upper ? 'Z' : 'z', k);
        std::string part = stem + suffix;
        std::uint64_t size = 0;
        std::string failure;
        int fd = openPart(part, size, failure);
        if (fd == -ENOENT) {
            // Some tools change the letter's case; either one will do.
            suffix[1] = upper ? 'z' : 'Z';
            fd = openPart(stem + suffix, size, failure);
        }
        if (fd == -ENOENT) {
            plan.failure = missingPart(part);
            return;
        }
        if (fd < 0) {
            plan.failure = failure;
            return;
        }
        parts.add(fd, size);
    }
    // The last part is the file itself, already open.
    const int last = fcntl(plan.file.firstDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (last < 0) {
        plan.failure = reason::cannotOpen(errno);
        return;
    }
    parts.add(last, plan.file.size());
    plan.file = std::move(parts);
}

} // namespace

int openPart(const std::string& path, std::uint64_t& size, std::string& failure) {
    const int fd = openPath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        failure = reason::cannotOpen(-fd);
        return fd;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        failure = reason::cannotOpen(errno);
    } else if (!S_ISREG(st.st_mode)) {
        failure =
            S_ISDIR(st.st_mode) ? reason::cannotOpen(EISDIR) : std::string("cannot open: not a regular file");
    } else if (const int flags = fcntl(fd, F_GETFL);
               flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failure = reason::cannotOpen(errno);
    } else {
        size = static_cast<std::uint64_t>(st.st_size);
        return fd;
    }
    close(fd);
    return -EINVAL;
}

void readArchivePlan(const std::string& path, ArchivePlan& plan, bool& opened,
                     const std::optional<NameEncoding>& nameEncoding) {
    plan.path = path;
    opened = false;
    std::uint64_t size = 0;
    const int fd = openPart(path, size, plan.failure);
    if (fd < 0)
        return;
    plan.file.add(fd, size);
    opened = true;
    std::optional<EndRecord> end;
    if (endsWithNoCase(path, ".zip.001")) {
        addByteParts(path, plan);
    } else {
        try {
            end = findEndRecord(plan.file);
        } catch (const ZipFormatError&) {
            // read below, from the entries' own headers where they can be
        }
        if (end && end->disk != 0) {
            addDiskParts(path, end->disk, plan);
            end.reset(); // it lies elsewhere in the whole
        }
    }
    if (!plan.failure.empty())
        return;
    try {
        plan.directory = readCentralDirectory(plan.file, end ? &*end : nullptr, nameEncoding);
    } catch (const ZipFormatError& error) {
        plan.failure = formatFailure(error);
    }
}

} // namespace quillmere
