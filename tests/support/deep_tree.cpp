#include "deep_tree.h"

#include "system/directory_entries.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillmere::test {

bool removeTreeBelow(const std::string& folder,
                     const std::function<void(const std::string& relative, unsigned mode)>& visit) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    bool ok = true;
    std::vector<std::string> names; // the chain below folder
    std::string relative;
    for (;;) {
        std::vector<std::string> entries;
        forEachDirectoryEntry(fd, [&](std::string_view name, unsigned char) { entries.emplace_back(name); });
        std::string subfolder;
        for (const std::string& name : entries) {
            struct stat st {};
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::string path = relative.empty() ? name : relative + "/" + name;
            if (S_ISDIR(st.st_mode)) {
                fchmodat(fd, name.c_str(), st.st_mode | S_IRWXU, 0);
                if (subfolder.empty())
                    subfolder = name;
                continue;
            }
            if (visit)
                visit(path, st.st_mode);
            if (unlinkat(fd, name.c_str(), 0) != 0)
                ok = false;
        }
        if (!subfolder.empty()) {
            const int child = openat(fd, subfolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                close(fd);
                fd = child;
                names.push_back(subfolder);
                if (!relative.empty())
                    relative += '/';
                relative += subfolder;
                if (visit)
                    visit(relative, S_IFDIR);
                continue;
            }
            close(fd);
            return false;
        }
        if (names.empty())
            break;
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (parent < 0)
            return false;
        fd = parent;
        if (unlinkat(fd, names.back().c_str(), AT_REMOVEDIR) != 0)
            return close(fd), false;
        relative.resize(relative.size() > names.back().size() ? relative.size() - names.back().size() - 1
                                                              : 0);
        names.pop_back();
    }
    close(fd);
    return ok;
}

} // namespace quillmere::test
