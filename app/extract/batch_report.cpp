#include "batch_report.h"

#include <cstdio>

namespace quillmere {

std::string escapeControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char buffer[5];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

void BatchReport::add(const std::string& archivePath, ArchiveOutcome outcome) {
    switch (outcome.status) {
    case ArchiveStatus::Ok:
        ++ok_;
        return;
    case ArchiveStatus::Problems:
        ++problems_;
        break;
    case ArchiveStatus::Failed:
        ++failed_;
        break;
    }
    Trouble trouble{archivePath, {}};
    auto keep = [&](std::string line) {
        if (linesKept_ < kMaxProblemLines) {
            trouble.lines.push_back(std::move(line));
            ++linesKept_;
        } else {
            ++linesDropped_;
        }
    };
    if (outcome.status == ArchiveStatus::Failed && !outcome.archiveReason.empty())
        keep("  " + outcome.archiveReason);
    for (const EntryProblem& problem : outcome.problems)
        keep("  " + escapeControlBytes(problem.entry) + ": " + escapeControlBytes(problem.reason));
    troubles_.push_back(std::move(trouble));
}

std::string BatchReport::informativeText() const {
    return std::to_string(archives()) + " archives: " + std::to_string(ok_) + " extracted fully, " +
           std::to_string(problems_) + " with problems, " + std::to_string(failed_) +
           " could not be extracted.";
}

std::string BatchReport::detailsText() const {
    std::string text;
    for (const Trouble& trouble : troubles_) {
        text += escapeControlBytes(trouble.archivePath);
        text += '\n';
        for (const std::string& line : trouble.lines) {
            text += line;
            text += '\n';
        }
    }
    if (linesDropped_ > 0)
        text += "\u2026 and " + std::to_string(linesDropped_) + " more\n";
    if (!text.empty())
        text.pop_back();
    return text;
}

} // namespace quillmere
