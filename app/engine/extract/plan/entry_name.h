#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// A name without the UTF-8 flag: kept when it is valid UTF-8, else read as code page 437.
std::string decodeLegacyName(std::string_view raw);
// The character of one byte in code page 437.
char16_t cp437Character(unsigned char byte);

// Where an entry may go inside the destination.
struct EntryPath {
    enum class Verdict {
        Inside,      // components name a place inside the destination
        Destination, // the entry is the destination itself: skipped silently
        Unsafe,      // a ".." component: refused
    };
    Verdict verdict = Verdict::Inside;
    std::vector<std::string> components;
};

// Reads "/" and "\" as separators, drops a leading "/" or drive letter and every "." or empty component,
// and refuses any "..".
EntryPath confineEntryPath(std::string_view name);

} // namespace quillmere
