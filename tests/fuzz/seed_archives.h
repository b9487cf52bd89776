#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmere::test {

// Small archives that the fuzzer starts from and that its replay runs every time: one of each shape the
// engine reads (folders, deflate, ZIP64, Unicode names, hostile paths, links, overlapping data).
std::vector<std::pair<std::string, std::string>> seedArchives(); // (name, bytes)

} // namespace quillmere::test
