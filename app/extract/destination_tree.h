#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace quillmere {

// Everything one archive writes into the destination goes through this object: folders are created and
// opened relative to the destination's descriptor, never following a symbolic link, and files are placed
// so that nothing that already stands there is replaced.
class DestinationTree {
  public:
    // Takes ownership of destinationFd.
    explicit DestinationTree(int destinationFd);
    ~DestinationTree();
    DestinationTree(const DestinationTree&) = delete;
    DestinationTree& operator=(const DestinationTree&) = delete;

    struct Folder {
        int fd = -1;              // borrowed; valid until the next call
        std::string relativePath; // as written, e.g. "docs (2)/img"
        int error = 0;            // errno when the folder could not be made or opened
        std::vector<std::pair<std::string, std::string>>
            renamed; // (entry folder, written as) made by this call
    };

    // Opens (creating where missing) the folder for the archive's folder components. Where a component
    // meets a file or a link, the folder takes the first free "name (k)", and later entries follow it.
    Folder folder(const std::vector<std::string>& components);

    // Remembers a folder entry's stored mode and time, applied by finish() after its contents.
    void rememberFolderAttributes(const std::string& relativePath, int mode, bool hasTime, std::time_t mtime,
                                  long mtimeNanoseconds);

    enum class Placed { Written, AlreadyThere, WrittenAs, Failed };
    struct Placement {
        Placed result = Placed::Failed;
        std::string name; // the name the file now stands under (Written, WrittenAs)
        int error = 0;    // Failed
    };
    // Moves the complete temporary file into place under name, or removes it where the same contents
    // already stand under name or a "name (k).ext" before the first free one.
    Placement placeFile(int folderFd, const std::string& temporaryName, const std::string& name,
                        std::uint64_t size);

    // Applies remembered folder attributes, deepest folders first.
    void finish();

    int destinationFd() const { return destination_; }

  private:
    int openCached(const std::string& relativePath);

    int destination_;
    std::map<std::string, std::string> actualFolder_; // archive folder path -> written folder path
    std::map<std::string, int> openFolders_;          // written folder path -> descriptor
    struct Attributes {
        std::string relativePath;
        int mode;
        bool hasTime;
        std::time_t mtime;
        long mtimeNanoseconds;
    };
    std::vector<Attributes> folderAttributes_;
    std::vector<std::string> createdFolders_;
};

// "name (k).ext" with the extension from the last "." that is not the first character.
std::string numberedName(const std::string& name, unsigned k);

// True when the two open files hold the same bytes.
bool sameContents(int a, int b);

} // namespace quillmere
