// The batch's names, decided on paper before anything is written: a simulation of the destination (what
// is on the disk, read lazily and never written, plus what the batch would add) in which every archive's
// entries take their names as the extraction gives them.
#include "clash_preview.h"

#include "archive_plan.h"
#include "entry_name.h"
#include "entry_triage.h"
#include "extract/decode/checksum.h"
#include "extract/place/folder_index.h"
#include "system/file_blocks.h"
#include "system/file_names.h"
#include "system/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace quillmere {
namespace {

// What the simulation needs of an entry.
struct PlannedEntry {
    std::string name; // split again when it is simulated, so that a deep name costs its bytes only
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool folder = false;
};

// The entries the extraction would write or make, in its order; those it refuses write nothing.
std::vector<PlannedEntry> plannedEntries(const ArchivePlan& plan) {
    std::vector<PlannedEntry> planned;
    for (const CentralEntry& entry : plan.directory.entries)
        if (classifyEntry(entry).writes())
            planned.push_back(
                {std::string(entry.name), entry.uncompressedSize, entry.crc, entry.isDirectory()});
    return planned;
}

class Simulation {
  public:
    Simulation(int destinationFd, const std::atomic<bool>* stop) : destination_(destinationFd), stop_(stop) {
        folders_.push_back(Folder{});
        folders_[0].onDisk = destinationFd >= 0;
    }
    ~Simulation() {
        for (const int id : open_)
            close(folders_[static_cast<std::size_t>(id)].fd);
    }
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // One archive into the folder `root` (0: the destination); its clashes are appended.
    void extract(std::size_t archive, const std::vector<PlannedEntry>& entries, int root,
                 std::vector<Clash>& clashes) {
        children_.clear();
        for (const PlannedEntry& entry : entries) {
            const std::vector<std::string> components = confineEntryPath(entry.name).components;
            const std::size_t folders = entry.folder ? components.size() : components.size() - 1;
            int at = root;
            for (std::size_t i = 0; i < folders && at >= 0; ++i)
                at = child(archive, at, components, i, clashes);
            if (at < 0 || entry.folder)
                continue;
            placeFile(archive, at, entry, components.back(), clashes);
        }
    }

    // The folder of its own for an archive: its name, or the first free "name (k)"; an existing folder
    // only when the archive would change nothing in it (extracted before).
    int ownFolder(const std::string& name, const std::vector<PlannedEntry>& entries, std::string& chosen) {
        for (unsigned k = 1;; ++k) {
            const std::string candidate = k == 1 ? name : name + " (" + std::to_string(k) + ")";
            Folder& root = load(0);
            const auto it = root.items.find(candidate);
            if (it == root.items.end()) {
                chosen = candidate;
                return addFolder(0, candidate, false);
            }
            if (it->second.kind == Kind::Folder) {
                const int existing = it->second.folder;
                if (unchangedBy(entries, existing)) {
                    chosen = candidate;
                    return existing;
                }
            }
        }
    }

    // The folder's path from the destination, as written.
    std::string relative(int id) const {
        std::vector<int> chain;
        for (int at = id; at > 0; at = folders_[static_cast<std::size_t>(at)].parent)
            chain.push_back(at);
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!path.empty())
                path += '/';
            path += folders_[static_cast<std::size_t>(*it)].name;
        }
        return path;
    }

  private:
    enum class Kind : std::uint8_t { File, Folder, Other };
    struct Item {
        Kind kind = Kind::Other;
        bool onDisk = false;
        bool sizeKnown = false;
        bool crcKnown = false;
        bool unreadable = false;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        int folder = -1; // for a folder: its index
    };
    struct Folder {
        int parent = -1;
        std::string name; // as written
        bool onDisk = false;
        bool loaded = false;
        int fd = -1;
        std::unordered_map<std::string, Item> items;
        std::unordered_map<std::string, std::vector<std::string>> families; // base name -> numbered names
        std::unordered_map<std::string, unsigned> nextFree;
    };

    Folder& load(int id) {
        Folder* folder = &folders_[static_cast<std::size_t>(id)];
        if (folder->loaded || !folder->onDisk)
            return *folder;
        folder->loaded = true;
        const int fd = descriptor(id);
        folder = &folders_[static_cast<std::size_t>(id)];
        if (fd < 0)
            return *folder;
        // A descriptor of its own: a duplicate would share (and move) the other's place in the listing.
        const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0)
                close(listFd);
            return *folder;
        }
        std::vector<std::pair<std::string, Kind>> found;
        while (const dirent* d = readdir(dir)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..")
                continue;
            Kind kind = d->d_type == DT_REG ? Kind::File : d->d_type == DT_DIR ? Kind::Folder : Kind::Other;
            if (d->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    kind = S_ISREG(st.st_mode)   ? Kind::File
                           : S_ISDIR(st.st_mode) ? Kind::Folder
                                                 : Kind::Other;
            }
            found.emplace_back(name, kind);
        }
        closedir(dir);
        for (auto& [name, kind] : found) {
            if (kind == Kind::Folder) {
                const int child = addFolder(id, name, true);
                folders_[static_cast<std::size_t>(id)].items[name].onDisk = true;
                (void)child;
            } else {
                Item item;
                item.kind = kind;
                item.onDisk = true;
                addItem(folders_[static_cast<std::size_t>(id)], name, item);
            }
        }
        return folders_[static_cast<std::size_t>(id)];
    }

    // A descriptor of a folder on the disk, opened from the nearest open ancestor one name at a time, never
    // following a link; at most kMaxOpen are kept.
    int descriptor(int id) {
        if (folders_[static_cast<std::size_t>(id)].fd >= 0)
            return folders_[static_cast<std::size_t>(id)].fd;
        std::vector<int> chain;
        int at = id;
        for (; at > 0 && folders_[static_cast<std::size_t>(at)].fd < 0;
             at = folders_[static_cast<std::size_t>(at)].parent)
            chain.push_back(at);
        int fd = at == 0 ? destination_ : folders_[static_cast<std::size_t>(at)].fd;
        for (auto it = chain.rbegin(); it != chain.rend() && fd >= 0; ++it) {
            Folder& folder = folders_[static_cast<std::size_t>(*it)];
            fd = openat(fd, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                break;
            if (open_.size() >= kMaxOpen) {
                Folder& oldest = folders_[static_cast<std::size_t>(open_.front())];
                close(oldest.fd);
                oldest.fd = -1;
                open_.erase(open_.begin());
            }
            folder.fd = fd;
            open_.push_back(*it);
        }
        return fd;
    }

    void addItem(Folder& folder, const std::string& name, const Item& item) {
        folder.items[name] = item;
        if (const auto numbered = splitNumberedName(name))
            folder.families[numbered->first].push_back(name);
    }

    int addFolder(int parent, const std::string& name, bool onDisk) {
        const int id = static_cast<int>(folders_.size());
        Folder folder;
        folder.parent = parent;
        folder.name = name;
        folder.onDisk = onDisk;
        folders_.push_back(std::move(folder));
        Item item;
        item.kind = Kind::Folder;
        item.folder = id;
        addItem(folders_[static_cast<std::size_t>(parent)], name, item);
        return id;
    }

    // The folder for components[i] inside `parent`, as the extraction resolves it: the name when it is
    // free or a folder, else the first "name (k)" that is; a renamed folder is a clash, once an archive.
    int child(std::size_t archive, int parent, const std::vector<std::string>& components, std::size_t i,
              std::vector<Clash>& clashes) {
        const std::string& component = components[i];
        const std::string key = std::to_string(parent) + '/' + component;
        if (const auto known = children_.find(key); known != children_.end())
            return known->second;
        for (unsigned k = 1;; ++k) {
            const std::string candidate = k == 1 ? component : component + " (" + std::to_string(k) + ")";
            if (candidate.size() > kNameMax)
                return -1;
            Folder& folder = load(parent);
            const auto it = folder.items.find(candidate);
            int id = -1;
            if (it == folder.items.end())
                id = addFolder(parent, candidate, false);
            else if (it->second.kind == Kind::Folder)
                id = it->second.folder;
            else
                continue;
            children_.emplace(key, id);
            if (k > 1) {
                std::string entry;
                for (std::size_t j = 0; j <= i; ++j)
                    entry += components[j] + "/";
                clashes.push_back({archive, entry, relative(id)});
            }
            return id;
        }
    }

    // Size and CRC-32 of a file on the disk, read when first needed (the CRC only for an equal size).
    bool sameAs(int id, Item& item, const std::string& name, std::uint64_t size, std::uint32_t crc) {
        if (item.kind != Kind::File)
            return false;
        if (!item.onDisk)
            return item.size == size && item.crc == crc;
        if (item.unreadable)
            return false;
        const int folderFd = descriptor(id);
        if (!item.sizeKnown) {
            struct stat st {};
            if (folderFd < 0 || fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                item.unreadable = true;
                return false;
            }
            item.size = static_cast<std::uint64_t>(st.st_size);
            item.sizeKnown = true;
        }
        if (item.size != size)
            return false;
        if (!item.crcKnown) {
            const UniqueFd fd(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            std::uint32_t sum = 0;
            std::vector<char> buffer(256 * 1024);
            if (!fd ||
                readFileBlocks(fd.get(), 0, kToTheEnd, buffer, [&](const char* block, std::size_t length) {
                    sum = crc32Update(sum, block, length);
                    // A file of many gigabytes must not hold up a stop.
                    return !(stop_ && stop_->load(std::memory_order_relaxed));
                }) < 0) {
                item.unreadable = true;
                return false;
            }
            if (stop_ && stop_->load(std::memory_order_relaxed)) {
                item.unreadable = true;
                return false;
            }
            item.crc = sum;
            item.crcKnown = true;
        }
        return item.crc == crc;
    }

    // Whether the same contents stand under name or any "name (k).ext" of the folder.
    bool sameExists(int id, const std::string& name, std::uint64_t size, std::uint32_t crc) {
        Folder& folder = load(id);
        if (const auto it = folder.items.find(name);
            it != folder.items.end() && sameAs(id, it->second, name, size, crc))
            return true;
        if (const auto family = folder.families.find(name); family != folder.families.end())
            for (const std::string& member : family->second)
                if (sameAs(id, folder.items[member], member, size, crc))
                    return true;
        return false;
    }

    void placeFile(std::size_t archive, int id, const PlannedEntry& entry, const std::string& name,
                   std::vector<Clash>& clashes) {
        if (sameExists(id, name, entry.size, entry.crc))
            return;
        Folder& folder = folders_[static_cast<std::size_t>(id)];
        Item item;
        item.kind = Kind::File;
        item.size = entry.size;
        item.crc = entry.crc;
        if (!folder.items.count(name)) {
            addItem(folder, name, item);
            return;
        }
        unsigned& k = folder.nextFree.try_emplace(name, 2).first->second;
        while (folder.items.count(numberedName(name, k)))
            ++k;
        const std::string written = numberedName(name, k);
        addItem(folder, written, item);
        const std::string at = relative(id);
        clashes.push_back({archive, entry.name, at.empty() ? written : at + "/" + written});
    }

    // Every file of the archive already stands in the folder with the same contents, in folders that exist.
    bool unchangedBy(const std::vector<PlannedEntry>& entries, int root) {
        for (const PlannedEntry& entry : entries) {
            const std::vector<std::string> components = confineEntryPath(entry.name).components;
            int at = root;
            const std::size_t folders = entry.folder ? components.size() : components.size() - 1;
            for (std::size_t i = 0; i < folders; ++i) {
                Folder& folder = load(at);
                const auto it = folder.items.find(components[i]);
                if (it == folder.items.end() || it->second.kind != Kind::Folder)
                    return false;
                at = it->second.folder;
            }
            if (!entry.folder && !sameExists(at, components.back(), entry.size, entry.crc))
                return false;
        }
        return true;
    }

    static constexpr std::size_t kMaxOpen = 64;
    int destination_;
    const std::atomic<bool>* stop_;
    std::vector<Folder> folders_;
    std::vector<int> open_;                         // folders whose descriptor is kept, oldest first
    std::unordered_map<std::string, int> children_; // this archive's folders: "parent/component" -> folder
};

} // namespace

std::string archiveFolderName(const std::string& archivePath) {
    std::string name = archivePath.substr(archivePath.find_last_of('/') + 1);
    const auto endsWith = [&](std::string_view suffix) {
        if (name.size() <= suffix.size())
            return false;
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            char c = name[name.size() - suffix.size() + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i])
                return false;
        }
        return true;
    };
    if (endsWith(".zip.001"))
        name.resize(name.size() - 8);
    else if (endsWith(".zip"))
        name.resize(name.size() - 4);
    return name;
}

ClashPreview previewClashes(const std::vector<std::string>& archives, const std::string& destination,
                            unsigned threads, const std::optional<NameEncoding>& nameEncoding,
                            const std::atomic<bool>* stop) {
    const auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
    // The plans, read on the pool; each archive's file is closed as soon as its entries are noted.
    std::vector<std::optional<std::vector<PlannedEntry>>> plans(archives.size());
    std::atomic<std::size_t> next{0};
    const auto read = [&] {
        for (std::size_t i; !stopped() && (i = next.fetch_add(1)) < archives.size();) {
            try {
                ArchivePlan plan;
                bool opened = false;
                readArchivePlan(archives[i], plan, opened, nameEncoding);
                if (plan.failure.empty())
                    plans[i] = plannedEntries(plan);
            } catch (...) {
                // An archive whose plan cannot be read takes no part; its own extraction will say why.
            }
        }
    };
    const unsigned workers =
        std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(archives.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers; ++t)
        pool.emplace_back(read);
    read();
    for (std::thread& thread : pool)
        thread.join();

    ClashPreview preview;
    preview.readable.resize(archives.size());
    preview.ownFolders.resize(archives.size());
    const UniqueFd destinationFd(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fd = destinationFd.get();
    {
        Simulation merged(fd, stop);
        for (std::size_t i = 0; i < archives.size() && !stopped(); ++i) {
            if (!plans[i])
                continue;
            preview.readable[i] = true;
            merged.extract(i, *plans[i], 0, preview.clashes);
        }
    }
    if (!preview.clashes.empty()) {
        // Each archive into a folder of its own: the folders' names are chosen in list order too.
        Simulation own(fd, stop);
        std::vector<Clash> ignored;
        for (std::size_t i = 0; i < archives.size() && !stopped(); ++i)
            if (plans[i]) {
                const int root =
                    own.ownFolder(archiveFolderName(archives[i]), *plans[i], preview.ownFolders[i]);
                own.extract(i, *plans[i], root, ignored);
            }
    }
    return preview;
}

} // namespace quillmere
