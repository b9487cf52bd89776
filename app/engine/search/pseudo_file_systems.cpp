#include "pseudo_file_systems.h"

#include <algorithm>
#include <array>

namespace quillmere {

bool isPseudoFileSystem(std::string_view type) {
    static constexpr std::array<std::string_view, 18> kPseudo = {
        "proc", "sysfs",  "devtmpfs", "devpts",  "cgroup", "cgroup2",   "securityfs",  "debugfs", "tracefs",
        "bpf",  "pstore", "configfs", "fusectl", "mqueue", "hugetlbfs", "binfmt_misc", "autofs",  "efivarfs"};
    return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

} // namespace quillmere
