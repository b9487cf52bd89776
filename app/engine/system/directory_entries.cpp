#include "directory_entries.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillmere {
namespace {

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1]; // really as long as the record
};

} // namespace

int forEachDirectoryEntry(int fd,
                          const std::function<void(std::string_view name, unsigned char type)>& visit) {
    alignas(LinuxDirent64) std::array<char, 64 * 1024> buffer;
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        for (long pos = 0; pos < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + pos);
            pos += entry->d_reclen;
            const std::string_view name(entry->d_name, std::strlen(entry->d_name));
            if (name == "." || name == "..")
                continue;
            visit(name, entry->d_type);
        }
    }
}

} // namespace quillmere
