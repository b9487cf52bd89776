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
                if (fchmodat(fd, name.c_str(), st.st_mode | S_IRWXU, 0) != 0)
                    ok = false; // its contents may not go either: say so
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

std::size_t makeLeafChains(const std::string& folder, int chains, int levels) {
    const int top = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return 0;
    std::size_t archives = 0;
    for (int chain = 0; chain < chains; ++chain) {
        std::string name = std::to_string(chain);
        name.insert(name.begin(), 'c');
        if (mkdirat(top, name.c_str(), 0755) != 0)
            break;
        int fd = openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; fd >= 0 && level < levels; ++level) {
            if (mkdirat(fd, "a", 0755) != 0 || mkdirat(fd, "b", 0755) != 0)
                break;
            const int leaf = openat(fd, "b", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int archive = leaf < 0 ? -1 : openat(leaf, "z.zip", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (archive >= 0) {
                ++archives;
                close(archive);
            }
            if (leaf >= 0)
                close(leaf);
            const int next = openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        if (fd >= 0)
            close(fd);
    }
    close(top);
    return archives == static_cast<std::size_t>(chains) * static_cast<std::size_t>(levels) ? archives : 0;
}

} // namespace quillmere::test
