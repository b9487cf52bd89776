#include "pending_file.h"

#include "folder_index.h"
#include "system/file_id.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmere {
namespace {

// Linking an unnamed file can go through /proc/self/fd, which needs no privilege.
bool procFdAvailable() {
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

// linkat(fd, "", ..., AT_EMPTY_PATH) names the file without the kernel walking "/proc/self/fd/N" (a
// quarter of the cost of a link of a small file). Before Linux 6.10 only CAP_DAC_READ_SEARCH may use it;
// since then also whoever opened the file, which is always us. Refused, it fails with ENOENT, which is
// then told apart from a folder gone by the /proc path, and decided once for the process.
enum EmptyPathLink : int { kUnknown, kWorks, kRefused };
std::atomic<int> emptyPathLink{kUnknown};

std::atomic<bool> namedOnly{false};
std::atomic<bool> procLinksOnly{false};
std::atomic<LinkSeam> beforeLink{nullptr};

// A named temporary is locked from its creation until it is closed: a later run into the folder takes a
// free lock for a sign that its writer is gone. Another run's cleanup may have opened it in the moment
// before we locked it (and removed it, or holds the lock now): then the name is given up for another.
bool lockAsOurs(int folderFd, const std::string& name, int fd) {
    // Where there are no locks at all, the cleanup goes by age alone.
    const bool contended = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat held {
    }, named{};
    const bool stillOurs = fstat(fd, &held) == 0 &&
                           fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           FileId::of(named) == FileId::of(held);
    if (contended && stillOurs)
        unlinkat(folderFd, name.c_str(), 0);
    return stillOurs && !contended;
}

} // namespace

void useNamedTemporariesOnly(bool on) {
    namedOnly.store(on, std::memory_order_relaxed);
}

void useProcFdLinksOnly(bool on) {
    procLinksOnly.store(on, std::memory_order_relaxed);
}

void setLinkSeam(LinkSeam seam) {
    beforeLink.store(seam);
}

bool linksByEmptyPath() {
    return emptyPathLink.load(std::memory_order_relaxed) == kWorks;
}

PendingFile::~PendingFile() {
    close();
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folderFd_(other.folderFd_), temporary_(std::move(other.temporary_)),
      linked_(other.linked_) {
    other.temporary_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        folderFd_ = other.folderFd_;
        temporary_ = std::move(other.temporary_);
        other.temporary_.clear();
        linked_ = other.linked_;
    }
    return *this;
}

int PendingFile::create(int folderFd, std::uint64_t random) {
    close();
    folderFd_ = folderFd;
    linked_ = false;
    temporary_.clear();
    if (procFdAvailable() && !namedOnly.load(std::memory_order_relaxed)) {
        fd_ = openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            return 0;
        // File systems without unnamed files say so in several ways; anything else is a real failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return errno;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name =
            temporaryName(random + static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL);
        fd_ = openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 && lockAsOurs(folderFd, name, fd_)) {
            temporary_ = std::move(name);
            return 0;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            continue;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int PendingFile::linkInto(int folderFd, const std::string& name) {
    if (const LinkSeam seam = beforeLink.load(std::memory_order_relaxed))
        if (const int error = seam(folderFd, name); error != 0)
            return error;
    if (temporary_.empty()) {
        const int known = emptyPathLink.load(std::memory_order_relaxed);
        bool refused = false; // AT_EMPTY_PATH said ENOENT, not yet known why
        if (known != kRefused && !procLinksOnly.load(std::memory_order_relaxed)) {
            if (linkat(fd_, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) {
                if (known == kUnknown)
                    emptyPathLink.store(kWorks, std::memory_order_relaxed);
                linked_ = true;
                return 0;
            }
            if (errno != ENOENT || known == kWorks)
                return errno;
            refused = true;
        }
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (linkat(AT_FDCWD, self, folderFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int error = errno;
            if (refused && error != ENOENT) // the file itself could be reached: the flag was refused
                emptyPathLink.store(kRefused, std::memory_order_relaxed);
            return error;
        }
        if (refused)
            emptyPathLink.store(kRefused, std::memory_order_relaxed);
        linked_ = true;
        return 0;
    }
    if (syscall(SYS_renameat2, folderFd_, temporary_.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) ==
        0) {
        temporary_.clear();
        linked_ = true;
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: a hard link never replaces either.
    if (linkat(folderFd_, temporary_.c_str(), folderFd, name.c_str(), 0) != 0)
        return errno;
    linked_ = true; // the temporary name goes when the file is closed
    return 0;
}

int PendingFile::close() {
    int error = 0;
    if (fd_ >= 0 && ::close(fd_) != 0)
        error = errno;
    fd_ = -1;
    if (!temporary_.empty() && unlinkat(folderFd_, temporary_.c_str(), 0) != 0 && error == 0)
        error = errno;
    temporary_.clear();
    return error;
}

} // namespace quillmere
