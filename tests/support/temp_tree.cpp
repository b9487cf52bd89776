#include "temp_tree.h"

#include "deep_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillmere::test {

TempTree::TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

TempTree::~TempTree() {
    if (::testing::Test::HasFailure()) {
        std::cerr << "kept test folder " << root_ << "\n";
        return;
    }
    // Deep enough trees defeat path-based removal; folders made read-only by a test become writable again.
    removeTreeBelow(root_.string());
    rmdir(root_.c_str());
}

std::string TempTree::path(const std::string& relative) const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
}

void TempTree::make(const std::vector<std::string>& items) const {
    for (const std::string& item : items) {
        if (!item.empty() && item.back() == '/') {
            std::filesystem::create_directories(root_ / item);
        } else {
            std::filesystem::create_directories((root_ / item).parent_path());
            write(item, "x");
        }
    }
}

void TempTree::write(const std::string& relative, const std::string& contents) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    std::ofstream out(root_ / relative, std::ios::binary);
    out << contents;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> items;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string relative = it->path().lexically_relative(folder).string();
        if (it->is_symlink(ignored))
            items[relative] = "link:" + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory(ignored))
            items[relative] = "dir";
        else
            items[relative] = readFile(it->path());
    }
    return items;
}

} // namespace quillmere::test
