#include "batch_report.h"

#include "outcome_lines.h"

#include "search/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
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

// An unnamed file in the cache folder (gone when closed), or an anonymous temporary file elsewhere; -1
// with errno when there is none.
int unnamedFile() {
    const std::string folder = cacheFolder();
    if (!folder.empty()) {
        const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
    }
    std::FILE* file = std::tmpfile();
    if (!file)
        return -1;
    const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
    const int error = errno;
    std::fclose(file);
    errno = error;
    return fd;
}

constexpr std::size_t kWriteChunk = 64 << 10;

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
    if (fd_ >= 0)
        close(fd_);
}

ReportLines::ReportLines(ReportLines&& other) noexcept
    : memoryBound_(other.memoryBound_), memory_(std::move(other.memory_)), fd_(std::exchange(other.fd_, -1)),
      fileBytes_(std::exchange(other.fileBytes_, 0)), spillTried_(std::exchange(other.spillTried_, false)),
      fileTakes_(std::exchange(other.fileTakes_, false)), fileFailure_(std::move(other.fileFailure_)),
      count_(std::exchange(other.count_, 0)), leftOut_(std::exchange(other.leftOut_, 0)) {}

ReportLines& ReportLines::operator=(ReportLines&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        memoryBound_ = other.memoryBound_;
        memory_ = std::move(other.memory_);
        fd_ = std::exchange(other.fd_, -1);
        fileBytes_ = std::exchange(other.fileBytes_, 0);
        spillTried_ = std::exchange(other.spillTried_, false);
        fileTakes_ = std::exchange(other.fileTakes_, false);
        fileFailure_ = std::move(other.fileFailure_);
        count_ = std::exchange(other.count_, 0);
        leftOut_ = std::exchange(other.leftOut_, 0);
    }
    return *this;
}

void ReportLines::spill() {
    spillTried_ = true;
    fd_ = unnamedFile();
    if (fd_ < 0) {
        fileFailure_ = std::strerror(errno); // the lines stay in memory
        return;
    }
    fileTakes_ = true;
    writeOut();
}

// Hands what memory holds to the file; what the file does not take stays in memory, for good.
void ReportLines::writeOut() {
    std::size_t written = 0;
    while (written < memory_.size()) {
        const ssize_t n = pwrite(fd_, memory_.data() + written, memory_.size() - written,
                                 static_cast<off_t>(fileBytes_ + written));
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        fileFailure_ = n < 0 ? std::strerror(errno) : "nothing written";
        fileTakes_ = false;
        break;
    }
    fileBytes_ += written;
    memory_.erase(0, written);
    if (fileTakes_)
        memory_.shrink_to_fit();
}

void ReportLines::add(std::string_view line) {
    const std::size_t need = line.size() + 1;
    if (leftOut_ > 0) { // what is kept stays a whole beginning of the report
        ++leftOut_;
        return;
    }
    if (!spillTried_ && memory_.size() + need > kMemoryLimit)
        spill();
    if (!fileTakes_ && memory_.size() + need > memoryBound_) {
        ++leftOut_;
        return;
    }
    try {
        memory_.reserve(memory_.size() + need);
    } catch (const std::bad_alloc&) {
        ++leftOut_;
        return;
    }
    memory_.append(line);
    memory_ += '\n';
    ++count_;
    if (fileTakes_ && memory_.size() >= kWriteChunk)
        writeOut();
}

std::string ReportLines::incomplete() const {
    if (leftOut_ == 0)
        return {};
    std::string why = countOf(leftOut_, "line", "lines") + " left out: ";
    if (!fileFailure_.empty())
        why += "the cache file cannot take them (" + fileFailure_ + ") and ";
    return why + "memory holds no more";
}

void ReportLines::forEach(const std::function<bool(std::string_view line)>& visit) const {
    std::string carry; // a line begun in the file and ended in memory
    if (fileBytes_ > 0) {
        std::string chunk(kWriteChunk, '\0');
        for (std::size_t at = 0; at < fileBytes_;) {
            const ssize_t n =
                pread(fd_, chunk.data(), std::min(chunk.size(), fileBytes_ - at), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                visit("report incomplete: the cache file cannot be read (" +
                      std::string(n < 0 ? std::strerror(errno) : "it is shorter than written") + ")");
                return;
            }
            at += static_cast<std::size_t>(n);
            std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
            for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;
                 rest.remove_prefix(end + 1)) {
                bool going;
                if (carry.empty()) {
                    going = visit(rest.substr(0, end));
                } else {
                    carry.append(rest.substr(0, end));
                    going = visit(carry);
                    carry.clear();
                }
                if (!going)
                    return;
            }
            carry.append(rest);
        }
    }
    std::string_view rest = memory_;
    if (!carry.empty()) {
        const std::size_t end = rest.find('\n');
        carry.append(rest.substr(0, end));
        if (!visit(carry))
            return;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (!visit(rest.substr(0, end)))
            return;
        rest.remove_prefix(end + 1);
    }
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
    forEachOutcomeLine(outcome, [lines](std::string_view line) { lines->add(line); });
}

std::string BatchReport::informativeText() const {
    std::string text;
    if (stopped_) {
        text = "Stopped after " + std::to_string(archives()) + " of " +
               countOf(total_, "archive", "archives") + ".";
        if (nothingToReport())
            return text;
        text += ' ';
    }
    text += countOf(archives(), "archive", "archives") + ": " + std::to_string(ok_) + " extracted fully, " +
            std::to_string(problems_) + " with problems, " + std::to_string(failed_) +
            " could not be extracted.";
    if (renamed_ == 1) {
        text += " 1 file was written under a new name.";
    } else if (renamed_ > 1) {
        text += ' ';
        text += std::to_string(renamed_);
        text += " files were written under new names.";
    }
    return text;
}

std::string BatchReport::incompleteLine() const {
    std::string why;
    for (const ReportLines* lines : {&failedLines_, &problemLines_, &noteLines_})
        if (const std::string part = lines->incomplete(); !part.empty())
            why += (why.empty() ? "" : "; ") + part;
    return why.empty() ? why : "report incomplete: " + why;
}

void BatchReport::forEachLine(const std::function<bool(std::string_view line)>& visit) const {
    if (const std::string incomplete = incompleteLine(); !incomplete.empty() && !visit(incomplete))
        return;
    bool going = true;
    const auto each = [&](std::string_view line) { return going = visit(line); };
    for (const ReportLines* lines : {&failedLines_, &problemLines_, &noteLines_}) {
        if (!going)
            return;
        lines->forEach(each);
    }
}

std::size_t BatchReport::lineCount() const {
    return failedLines_.count() + problemLines_.count() + noteLines_.count() +
           (incompleteLine().empty() ? 0 : 1);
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
