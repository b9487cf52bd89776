#pragma once

#include "archive_outcome.h"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

// Lines of a report, kept in memory up to a few megabytes and in an unnamed file of the user's cache
// folder beyond, so that no report is ever cut short and none can fill the memory. When the file cannot
// be written (a full disk, a size limit), what it took stays there and the rest is kept in memory, up to
// memoryBound; only lines beyond that are left out, and incomplete() says so.
class ReportLines {
  public:
    static constexpr std::size_t kMemoryLimit = 4 << 20;
    static constexpr std::size_t kMemoryBound = std::size_t{256} << 20;

    explicit ReportLines(std::size_t memoryBound = kMemoryBound) : memoryBound_(memoryBound) {}
    ~ReportLines();
    ReportLines(ReportLines&& other) noexcept;
    ReportLines& operator=(ReportLines&& other) noexcept;
    ReportLines(const ReportLines&) = delete;
    ReportLines& operator=(const ReportLines&) = delete;

    void add(std::string_view line);
    std::size_t count() const { return count_; } // the lines kept
    // Calls visit for each line in order until it returns false.
    void forEach(const std::function<bool(std::string_view line)>& visit) const;

    // Empty, or why lines were left out and how many.
    std::string incomplete() const;

  private:
    void spill();
    void writeOut();

    std::size_t memoryBound_;
    // The report is the first fileBytes_ bytes of the cache file (perhaps ending mid-line), then memory_.
    std::string memory_;
    int fd_ = -1;
    std::size_t fileBytes_ = 0;
    bool spillTried_ = false;
    bool fileTakes_ = false;  // the file takes further lines
    std::string fileFailure_; // the system's reason it does not
    std::size_t count_ = 0;
    std::size_t leftOut_ = 0;
};

// Collects the outcomes of one batch: the closing message's counts and the report behind "Show Report",
// which lists failed archives first, then archives with problems, then archives with notes (entries
// written under new names), each as its path with its lines below.
class BatchReport {
  public:
    BatchReport() = default;
    // Lines kept in memory, per list, when the cache file fails; beyond that they are left out.
    explicit BatchReport(std::size_t memoryBound)
        : failedLines_(memoryBound), problemLines_(memoryBound), noteLines_(memoryBound) {}

    void add(const std::string& archivePath, const ArchiveOutcome& outcome);

    // Nothing failed and nothing had a problem.
    bool allOk() const { return problems_ == 0 && failed_ == 0; }
    // All ok and nothing renamed or otherwise noted: "Completed" says everything.
    bool nothingToReport() const { return allOk() && notedArchives_ == 0; }
    std::size_t archives() const { return ok_ + problems_ + failed_; }
    std::size_t renamed() const { return renamed_; }

    // The run was stopped with `total` archives in its batch: the archives added so far are those done.
    void setStopped(std::size_t total) {
        stopped_ = true;
        total_ = total;
    }
    bool stopped() const { return stopped_; }

    // "N archives: A extracted fully, B with problems, C could not be extracted." and, when files were
    // renamed, " R files were written under new names." (singular forms for one). A stopped run's text
    // begins "Stopped after K of N archives.", and the counts follow only when there is anything to report.
    std::string informativeText() const;

    // The whole report, line by line (every line UTF-8: other bytes written as \xNN). When lines had to
    // be left out, the first line says "report incomplete: REASON".
    void forEachLine(const std::function<bool(std::string_view line)>& visit) const;
    std::size_t lineCount() const;
    std::string text() const;

  private:
    std::string incompleteLine() const;

    std::size_t ok_ = 0, problems_ = 0, failed_ = 0, notedArchives_ = 0, renamed_ = 0;
    bool stopped_ = false;
    std::size_t total_ = 0;
    ReportLines failedLines_, problemLines_, noteLines_;
};

// A line of the report for text that may hold any bytes: control bytes (below 0x20, and 0x7f) and bytes
// that are not valid UTF-8 are written as \xNN, so that a name can neither break a line nor the encoding.
std::string escapeForReport(std::string_view text);

// "1 archive" / "N archives", and the like.
std::string countOf(std::size_t n, const char* singular, const char* plural);

} // namespace quillmere
