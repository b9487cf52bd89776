#include "archive_outcome.h"

#include <cstring>

namespace quillmere {

const char* statusWord(ArchiveStatus status) {
    switch (status) {
    case ArchiveStatus::Ok:
        return "ok";
    case ArchiveStatus::Problems:
        return "problems";
    case ArchiveStatus::Failed:
        return "failed";
    }
    return "failed";
}

namespace reason {
std::string cannotWrite(int error) {
    return std::string("cannot write: ") + std::strerror(error);
}
std::string cannotOpen(int error) {
    return std::string("cannot open: ") + std::strerror(error);
}
std::string archiveDamaged(const std::string& detail) {
    return std::string(kArchiveDamaged) + ": " + detail;
}
std::string readFromLocalHeaders(const std::string& detail) {
    return archiveDamaged(detail) + "; read from the entries' own headers";
}
} // namespace reason

void ArchiveOutcome::addProblem(std::string entry, std::string why) {
    problems.push_back({std::move(entry), std::move(why)});
    if (status == ArchiveStatus::Ok)
        status = ArchiveStatus::Problems;
}

void ArchiveOutcome::addRename(std::string entry, std::string writtenAs) {
    renames.push_back({std::move(entry), std::move(writtenAs)});
}

void ArchiveOutcome::fail(std::string why) {
    status = ArchiveStatus::Failed;
    archiveReason = std::move(why);
}

} // namespace quillmere
