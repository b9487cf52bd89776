#pragma once

#include "archive_outcome.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

// Collects the outcomes of one batch and words the closing message.
class BatchReport {
  public:
    void add(const std::string& archivePath, ArchiveOutcome outcome);

    bool allOk() const { return problems_ == 0 && failed_ == 0; }
    std::size_t archives() const { return ok_ + problems_ + failed_; }

    // "N archives: A extracted fully, B with problems, C could not be extracted."
    std::string informativeText() const;
    // For each archive that is not ok: its path, then "  ENTRY: REASON" lines; at most kMaxProblemLines
    // problem lines in all, then "… and K more".
    std::string detailsText() const;

    static constexpr std::size_t kMaxProblemLines = 1000;

  private:
    struct Trouble {
        std::string archivePath;
        std::vector<std::string> lines;
    };
    std::size_t ok_ = 0, problems_ = 0, failed_ = 0;
    std::vector<Trouble> troubles_;
    std::size_t linesKept_ = 0, linesDropped_ = 0;
};

// Writes control bytes (below 0x20, and 0x7f) as \xNN so that a name cannot break a line of the report.
std::string escapeControlBytes(const std::string& text);

} // namespace quillmere
