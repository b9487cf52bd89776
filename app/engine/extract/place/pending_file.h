#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quillmere {

// A file being written that has no real name yet. Where the file system allows, it is an unnamed file
// (O_TMPFILE) in its target folder, so that nothing is left behind if the process dies; elsewhere it is a
// named temporary ".qmu-PID-RANDOM.part", locked while it is open, which a later run removes once it finds
// the lock free (folder_index.h). Only link() gives it a name, and link() never replaces one.
class PendingFile {
  public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;

    // Creates the file in the folder open on folderFd (which must stay open until link or discard).
    // Returns 0 or an errno.
    int create(int folderFd, std::uint64_t random);
    int fd() const { return fd_; }
    // A named temporary, which needs the folder it was created in to stay open until it is linked.
    bool named() const { return !temporary_.empty(); }

    // Gives the file its name: 0, EEXIST when the name is taken (try another), or another errno.
    int link(const std::string& name) { return linkInto(folderFd_, name); }
    // The same in another folder of the same file system (EXDEV on another one).
    int linkInto(int folderFd, const std::string& name);
    // Closes the file; a file never linked is gone afterwards. Returns 0 or the errno of what failed.
    int close();

  private:
    int fd_ = -1;
    int folderFd_ = -1;
    std::string temporary_; // empty for an unnamed file
    bool linked_ = false;
};

// Makes every PendingFile a named temporary, as on file systems without unnamed files (for tests).
void useNamedTemporariesOnly(bool on);
// Links unnamed files through /proc/self/fd, as where the kernel refuses AT_EMPTY_PATH (for tests).
void useProcFdLinksOnly(bool on);
// What happens just before each link (a seam for tests: another process taking the name meanwhile, or a
// link that fails): a nonzero errno fails the link as if the system had said it. Called on whichever
// thread links.
using LinkSeam = int (*)(int folderFd, const std::string& name);
void setLinkSeam(LinkSeam seam);
// Whether unnamed files of this process have been linked with AT_EMPTY_PATH.
bool linksByEmptyPath();

} // namespace quillmere
