#pragma once

#include "extract/commit/extraction_job.h"

#include <cstdio>
#include <optional>
#include <string>

namespace quillmere {

// A batch run from the command line, without the window.
struct BatchOptions {
    std::string source;
    std::string destination;
    bool nulAfterEach = false;       // --list: each path ended by NUL, not a newline
    std::optional<unsigned> threads; // else the window's count
    std::optional<std::string> passwordFile;
    std::optional<NameEncoding> nameEncoding;
    ClashChoice clashes = ClashChoice::Continue;
    std::optional<std::string> reportFile;
};

// Exit statuses of a batch.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotAllDone = 1; // archives with problems or failed, or folders skipped
inline constexpr int kExitUsage = 2;      // and a source or destination that cannot be opened

// Prints the archives the window's search finds below the source, in its order. Returns the exit status.
int listArchives(const BatchOptions& options, std::FILE* out, std::FILE* err);

// Searches and extracts as the window does, each archive's report lines on out as it is done, and the
// closing message's counts at the end. Returns the exit status.
int extractArchives(const BatchOptions& options, std::FILE* out, std::FILE* err);

} // namespace quillmere
