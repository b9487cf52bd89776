#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmere::test {

// A temporary folder per test, removed afterwards unless the test failed (then its path is printed).
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string path(const std::string& relative = {}) const;

    // Creates every listed item: "dir/" a folder, anything else a file (with its parents).
    void make(const std::vector<std::string>& items) const;
    void write(const std::string& relative, const std::string& contents) const;

  private:
    std::filesystem::path root_;
};

std::string readFile(const std::filesystem::path& file);

// Every item below folder: relative path -> "dir", "link:TARGET" or the file's contents.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

} // namespace quillmere::test
