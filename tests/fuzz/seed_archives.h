#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmere::test {

// The password of the encrypted seeds, which the fuzz target gives when asked.
inline constexpr const char* kFuzzPassword = "fuzz password";

// Small archives that the fuzzer starts from and that its replay runs every time: one of each shape the
// engine reads (folders, deflate, ZIP64, Unicode names, hostile paths, links, overlapping data, every
// method we read under ZipCrypto and WinZip AES).
std::vector<std::pair<std::string, std::string>> seedArchives(); // (name, bytes)

} // namespace quillmere::test
