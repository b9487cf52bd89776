#include "report_file.h"

#include "system/file_blocks.h"
#include "system/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {
namespace {

std::string randomHex() {
    std::random_device random;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
    return hex;
}

// A name for a temporary file of ours beside the report; short, whatever the report's name.
std::string temporaryName() {
    return ".qmu-report-" + randomHex() + ".tmp";
}

} // namespace

std::string saveReportFile(const std::string& path, const ReportLineSource& lines, bool useUnnamedFiles) {
    const auto failure = [&](int error) { return "Cannot write \"" + path + "\": " + std::strerror(error); };
    std::string target = path;
    // A link chosen is followed, as opening it for writing would: its target is replaced.
    struct stat chosen;
    if (lstat(target.c_str(), &chosen) == 0 && S_ISLNK(chosen.st_mode))
        if (char* resolved = realpath(target.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    const std::size_t slash = target.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return failure(EISDIR);
    const UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return failure(errno);

    // The new report is written whole, unnamed (or under a temporary name where the file system has no
    // unnamed files), and takes the chosen name only then: a save that fails leaves the old file as it was.
    std::string temporary;
    UniqueFd out(useUnnamedFiles ? openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1);
    const bool unnamed = out.get() >= 0;
    for (int attempt = 0; !unnamed && out.get() < 0 && attempt < 16; ++attempt) {
        temporary = temporaryName();
        out.reset(openat(folder.get(), temporary.c_str(),
                         O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (out.get() < 0 && errno != EEXIST)
            break;
    }
    if (out.get() < 0)
        return failure(errno);
    const auto abandon = [&](int error) {
        if (!temporary.empty())
            unlinkat(folder.get(), temporary.c_str(), 0);
        return failure(error);
    };

    std::string chunk;
    int error = 0;
    lines([&](std::string_view line) {
        chunk.append(line);
        chunk += '\n';
        if (chunk.size() >= (64 << 10)) {
            error = writeAll(out.get(), chunk.data(), chunk.size());
            chunk.clear();
        }
        return error == 0;
    });
    if (error == 0)
        error = writeAll(out.get(), chunk.data(), chunk.size());
    if (error == 0 && fdatasync(out.get()) != 0)
        error = errno;
    if (error != 0)
        return abandon(error);
    // A file being replaced keeps its permissions.
    struct stat old;
    const bool replacing = fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && S_ISREG(old.st_mode))
        fchmod(out.get(), old.st_mode & 07777);

    if (unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(out.get());
        const auto linkAs = [&](const std::string& as) {
            return linkat(AT_FDCWD, self.c_str(), folder.get(), as.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                   (errno != EEXIST && linkat(out.get(), "", folder.get(), as.c_str(), AT_EMPTY_PATH) == 0);
        };
        if (!replacing && linkAs(name))
            return fsync(folder.get()) == 0 ? std::string() : failure(errno);
        if (!replacing && errno != EEXIST)
            return failure(errno);
        bool linked = false;
        for (int attempt = 0; !linked && attempt < 16; ++attempt) {
            temporary = temporaryName();
            linked = linkAs(temporary);
            if (!linked && errno != EEXIST)
                break;
        }
        if (!linked) {
            temporary.clear();
            return failure(errno);
        }
    }
    if (const int closed = out.reset(); closed != 0)
        return abandon(closed);
    if (renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
        return abandon(errno);
    return fsync(folder.get()) == 0 ? std::string() : failure(errno);
}

} // namespace quillmere
