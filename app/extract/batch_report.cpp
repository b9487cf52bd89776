#include "batch_report.h"

#include "search/utf8.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quillmere {
namespace {

// The user's cache folder, made if missing; empty when there is none.
std::string cacheFolder() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        base = std::string(home) + "/.cache";
    else
        return {};
    mkdir(base.c_str(), 0700);
    const std::string folder = base + "/quillmere-unzipper";
    mkdir(folder.c_str(), 0700);
    return folder;
}

// An unnamed file in the cache folder (gone when closed), or an anonymous temporary file elsewhere.
std::FILE* unnamedFile() {
    const std::string folder = cacheFolder();
    if (!folder.empty()) {
        const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (std::FILE* file = fdopen(fd, "w+"))
                return file;
            close(fd);
        }
    }
    return std::tmpfile();
}

} // namespace

std::string escapeForReport(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t next = i;
        if (byte >= 0x20 && byte != 0x7f && (byte < 0x80 || decodeUtf8(text, next) >= 0)) {
            const std::size_t end = byte < 0x80 ? i + 1 : next;
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
        ++i;
    }
    return out;
}

std::string countOf(std::size_t n, const char* singular, const char* plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

ReportLines::~ReportLines() {
    if (file_)
        std::fclose(file_);
}

ReportLines::ReportLines(ReportLines&& other) noexcept
    : memory_(std::move(other.memory_)), file_(std::exchange(other.file_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

ReportLines& ReportLines::operator=(ReportLines&& other) noexcept {
    if (this != &other) {
        if (file_)
            std::fclose(file_);
        memory_ = std::move(other.memory_);
        file_ = std::exchange(other.file_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void ReportLines::spill() {
    file_ = unnamedFile();
    if (!file_)
        return; // no file to be had: the lines stay in memory
    std::fwrite(memory_.data(), 1, memory_.size(), file_);
    memory_.clear();
    memory_.shrink_to_fit();
}

void ReportLines::add(std::string_view line) {
    ++count_;
    if (!file_ && memory_.size() + line.size() + 1 > kMemoryLimit)
        spill();
    if (file_) {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        return;
    }
    memory_.append(line);
    memory_ += '\n';
}

void ReportLines::forEach(const std::function<bool(std::string_view line)>& visit) const {
    if (!file_) {
        std::string_view rest = memory_;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            if (!visit(rest.substr(0, end)))
                return;
            rest.remove_prefix(end + 1);
        }
        return;
    }
    std::fflush(file_);
    std::rewind(file_);
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t n; (n = getline(&line, &capacity, file_)) > 0;)
        if (!visit(std::string_view(line, static_cast<std::size_t>(n) - 1)))
            break;
    std::free(line);
    std::fseek(file_, 0, SEEK_END);
}

void BatchReport::add(const std::string& archivePath, const ArchiveOutcome& outcome) {
    ReportLines* lines = nullptr;
    switch (outcome.status) {
    case ArchiveStatus::Ok:
        ++ok_;
        if (!outcome.renames.empty() || outcome.leftoversRemoved > 0 || !outcome.namesReadAs.empty() ||
            !outcome.ownFolder.empty()) {
            ++notedArchives_;
            lines = &noteLines_;
        }
        break;
    case ArchiveStatus::Problems:
        ++problems_;
        lines = &problemLines_;
        break;
    case ArchiveStatus::Failed:
        ++failed_;
        lines = &failedLines_;
        break;
    }
    renamed_ += outcome.renames.size();
    if (!lines)
        return;
    lines->add(escapeForReport(archivePath));
    if (!outcome.ownFolder.empty())
        lines->add("  extracted into " + escapeForReport(outcome.ownFolder));
    if (outcome.status == ArchiveStatus::Failed && !outcome.archiveReason.empty())
        lines->add("  " + escapeForReport(outcome.archiveReason));
    for (const EntryProblem& problem : outcome.problems)
        lines->add("  " + escapeForReport(problem.entry) + ": " + escapeForReport(problem.reason));
    for (const EntryRename& rename : outcome.renames)
        lines->add("  " + escapeForReport(rename.entry) + " \u2192 " + escapeForReport(rename.writtenAs));
    if (!outcome.namesReadAs.empty())
        lines->add("  names read as " + escapeForReport(outcome.namesReadAs));
    if (outcome.leftoversRemoved > 0)
        lines->add("  removed " +
                   countOf(outcome.leftoversRemoved, "leftover temporary file", "leftover temporary files"));
}

std::string BatchReport::informativeText() const {
    std::string text = countOf(archives(), "archive", "archives") + ": " + std::to_string(ok_) +
                       " extracted fully, " + std::to_string(problems_) + " with problems, " +
                       std::to_string(failed_) + " could not be extracted.";
    if (renamed_ == 1) {
        text += " 1 file was written under a new name.";
    } else if (renamed_ > 1) {
        text += ' ';
        text += std::to_string(renamed_);
        text += " files were written under new names.";
    }
    return text;
}

void BatchReport::forEachLine(const std::function<bool(std::string_view line)>& visit) const {
    bool going = true;
    const auto each = [&](std::string_view line) { return going = visit(line); };
    for (const ReportLines* lines : {&failedLines_, &problemLines_, &noteLines_}) {
        if (!going)
            return;
        lines->forEach(each);
    }
}

std::size_t BatchReport::lineCount() const {
    return failedLines_.count() + problemLines_.count() + noteLines_.count();
}

std::string BatchReport::text() const {
    std::string text;
    forEachLine([&](std::string_view line) {
        text.append(line);
        text += '\n';
        return true;
    });
    return text;
}

} // namespace quillmere
